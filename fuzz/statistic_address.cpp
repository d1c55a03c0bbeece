// The statistics address in a login answer, and its "Mode" parameter set for the chosen period.
#include "access/Answers.h"
#include "fuzz/FuzzSupport.h"
#include "notices/gui/Statistic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = Fuzz::bytes(data, size);
    const QByteArray address = Answers::statisticAddress(body);
    Fuzz::check(address.isEmpty() || address.startsWith("http://statistic."), "address from elsewhere");
    Fuzz::check(!address.contains('>') && address.size() < 200, "address over its end");
    // The address from a page, and any bytes as an address, as a changed page could carry.
    for (const QByteArray &from : {address, body}) {
        const QByteArray day = editStatisticAddress(from, "24H");
        Fuzz::check(day.endsWith("&Mode=24H"), "period not set");
        const QByteArray all = editStatisticAddress(from, QByteArray());
        Fuzz::check(all.size() <= from.size(), "address grew without a period");
    }
    return 0;
}
