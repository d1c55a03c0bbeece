/*
 * The notice window and its hourly check. FetchNotice runs HttpRequest to completion with the
 * window disabled and keeps the page, or "Fehler:" and the error, in NoticeText. The timer, while
 * the settings box is ticked, fetches and shows a balloon when isUnseenNotice finds the page's
 * padded first 32 bytes differ from the block stored under "last_rztext". Showing the window from
 * the program fills the text and writes that block, so the same notice is not announced again.
 * Reload only refreshes the text, and Save writes what is shown.
 */
#include "notices/Rztext.h"

#include "access/Http.h"
#include "app/Application.h"
#include "app/FormDialog.h"
#include "app/Monitor.h"
#include "app/SaveDialog.h"
#include "app/Text.h"
#include "campus/Campus.h"
#include "settings/Settings.h"
#include "settings/Store.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr const char *Marker = " RZTEXT";
constexpr int SeenSize = 32;

QByteArray seenBlock(const QByteArray &text)
{
    QByteArray block = text.left(SeenSize);
    block.append(QByteArray(SeenSize - block.size(), '\0'));
    return block;
}

} // namespace

TFrmRZText::TFrmRZText() : QWidget(nullptr)
{
    setObjectName(QStringLiteral("FrmRZText"));
    setWindowTitle(QStringLiteral("RZ Mitteilung (RZText)"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    resize(588, 427);
    centreOnScreen(this);

    eText = new QPlainTextEdit(this);
    eText->setObjectName(QStringLiteral("eText"));
    eText->setReadOnly(true);
    eText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont fixed(QStringLiteral("Lucida Console"));
    fixed.setStyleHint(QFont::Monospace);
    fixed.setPixelSize(12);
    eText->setFont(fixed);
    btnReload = new QPushButton(QStringLiteral("Aktualisieren"), this);
    btnReload->setObjectName(QStringLiteral("btnReload"));
    btnSave = new QPushButton(QStringLiteral("Speichern"), this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnClose = new QPushButton(QStringLiteral("OK"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setDefault(true);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(btnReload);
    buttons->addWidget(btnSave);
    buttons->addStretch();
    buttons->addWidget(btnClose);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(eText);
    layout->addLayout(buttons);
    // Tab goes text, reload, OK, save, so OK comes before save, unlike the buttons' left-to-right
    // order.
    setTabOrder(eText, btnReload);
    setTabOrder(btnReload, btnClose);
    setTabOrder(btnClose, btnSave);

    connect(btnReload, &QPushButton::clicked, this, &TFrmRZText::btnReloadClick);
    connect(btnSave, &QPushButton::clicked, this, &TFrmRZText::btnSaveClick);
    connect(btnClose, &QPushButton::clicked, this, &TFrmRZText::btnCloseClick);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &TFrmRZText::btnCloseClick);

    tRZText = new QTimer(this);
    tRZText->setObjectName(QStringLiteral("tRZText"));
    // One hour in milliseconds; the timer starts only in checkAtStart.
    tRZText->setInterval(3600000);
    connect(tRZText, &QTimer::timeout, this, &TFrmRZText::tRZTextTimer);
}

QByteArray TFrmRZText::FetchNotice()
{
    // Disabled while the exchange pumps events, so this window cannot start a second fetch.
    setEnabled(false);
    btnReload->setEnabled(false);
    btnSave->setEnabled(false);
    btnClose->setEnabled(false);
    // Cleared first: an outcome other than Completed or Failed leaves it empty.
    NoticeText.clear();
    const HttpResult result = HttpRequest(Campus::NoticeURL);
    if (result.outcome == HttpOutcome::Completed)
        NoticeText = LoginAnswer;
    else if (result.outcome == HttpOutcome::Failed)
        NoticeText = "Fehler:\n\n" + result.error;
    // Re-enabled in reverse order, the whole window last.
    btnClose->setEnabled(true);
    btnSave->setEnabled(true);
    btnReload->setEnabled(true);
    setEnabled(true);
    return NoticeText;
}

bool isUnseenNotice(const QByteArray &page)
{
    if (!page.startsWith(Marker))
        return false;
    char stored[SeenSize + 1] = {};
    if (!ReadBinarySetting("last_rztext", nullptr, stored, SeenSize))
        return true;
    const QByteArray current = seenBlock(page);
    return qstrcmp(stored, current.constData()) != 0;
}

bool TFrmRZText::IsNewNotice() const
{
    return isUnseenNotice(NoticeText);
}

void TFrmRZText::tRZTextTimer()
{
    // Reads the settings form's box directly, so FrmSettings must exist whenever the timer fires.
    if (!FrmSettings->boxAutoRZText->isChecked())
        return;
    // The returned text is not needed; IsNewNotice reads the NoticeText just set.
    FetchNotice();
    if (IsNewNotice())
        FrmMonitor->ShowBalloon(
            1, QStringLiteral("RZText"),
            QStringLiteral("Es gibt eine neue RZ Mitteilung.\nBitte hier klicken um es zu lesen."));
}

void TFrmRZText::checkAtStart()
{
    tRZText->start();
    // The first check runs at once instead of an hour later.
    tRZTextTimer();
}

void TFrmRZText::stopTimers()
{
    tRZText->stop();
}

void TFrmRZText::showNotice()
{
    show();
    raise();
    activateWindow();
}

void TFrmRZText::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only shows the program asks for; a spontaneous one from the window system, such as a
    // restore, neither reloads the text nor marks it seen.
    if (!event->spontaneous())
        FormShow();
}

void TFrmRZText::FormShow()
{
    eText->clear();
    eText->setPlainText(Text::fromCp1252(NoticeText));
    eText->moveCursor(QTextCursor::Start);
    btnClose->setFocus();
    // An error text has no marker, so it never replaces the stored block of the last real notice.
    if (NoticeText.startsWith(Marker)) {
        const QByteArray block = seenBlock(NoticeText);
        WriteBinarySetting("last_rztext", block.constData(), SeenSize);
    }
}

void TFrmRZText::btnReloadClick()
{
    eText->clear();
    // Reload shows the new text but does not mark it seen; only FormShow writes the block.
    eText->setPlainText(Text::fromCp1252(FetchNotice()));
}

void TFrmRZText::btnSaveClick()
{
    const QString path = askSaveFileName(this, QStringLiteral("Text Datei (*.txt)"), QStringLiteral("txt"));
    if (path.isEmpty())
        return;
    // The desktop's encoding, the lines as shown.
    QSaveFile file(path);
    // QSaveFile replaces the target only on commit, so a failed open, write or commit leaves an
    // existing file as it was and shows the same message with its error text.
    if (!file.open(QIODevice::WriteOnly) || file.write(eText->toPlainText().toUtf8() + '\n') < 0 ||
        !file.commit())
        Application::showException(QStringLiteral("Die Datei »%1« konnte nicht gespeichert werden: %2")
                                       .arg(path, file.errorString()));
}

void TFrmRZText::btnCloseClick()
{
    // Hidden, not destroyed: the window and its NoticeText stay for the next show.
    hide();
}
