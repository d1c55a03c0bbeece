// The notice page: its marker and whether it differs from the block the store remembers as seen.
// The second part of an input is the stored block, written as a value of any type and length.
#include "fuzz/FuzzSupport.h"
#include "notices/NoticeCheck.h"
#include "platform/Registry.h"
#include "settings/Store.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [page, stored] = Fuzz::split(Fuzz::bytes(data, size));
    Registry &store = Registry::instance();
    Fuzz::check(store.isOpen(), "store not open");
    // Only a marked page reads the store, and the read refuses a text or number type or a value longer
    // than the block: that is reported to the user. Any other refusal is a finding.
    bool unfitting = false;
    if (stored.isEmpty()) {
        store.remove(SettingsKey, "last_rztext");
    } else {
        // The first byte picks the stored type, as a damaged or foreign store could hold it.
        const int type = static_cast<unsigned char>(stored[0]) % 6;
        store.write(SettingsKey, "last_rztext", type, stored.mid(1));
        unfitting = type == Registry::REG_SZ || type == Registry::REG_EXPAND_SZ ||
                    type == Registry::REG_DWORD || stored.size() - 1 > 32;
    }
    const bool marked = page.startsWith(" RZTEXT");
    bool refused = false;
    try {
        const bool unseen = isUnseenNotice(page);
        Fuzz::check(marked || !unseen, "a page without the marker announced");
    } catch (const RegistryError &) {
        refused = true;
    }
    Fuzz::check(refused == (marked && unfitting),
                refused ? "a fitting value refused" : "an unfitting value read");

    // Once shown, the same notice is no longer new.
    if (marked) {
        QByteArray block = page.left(32);
        block.append(QByteArray(32 - block.size(), '\0'));
        WriteBinarySetting(Stored::LastNotice, block.constData(), 32);
        Fuzz::check(!isUnseenNotice(page), "a shown notice announced again");
    }
    return 0;
}
