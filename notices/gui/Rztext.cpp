/*
 * Window that shows the notice text held by the NoticeCheck, read as Windows-1252. An
 * application-initiated show loads the last fetched text and marks it seen. Reload asks the check
 * to fetch again and fills the editor when that finishes. While any fetch runs, the check's
 * fetching signal disables the whole window. Save writes the editor's text through QSaveFile.
 */
#include "notices/gui/Rztext.h"

#include "app/Text.h"
#include "notices/NoticeCheck.h"
#include "platform/gui/FormDialog.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/SaveDialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

TFrmRZText::TFrmRZText(NoticeCheck *check) : QWidget(nullptr), m_check(check)
{
    setObjectName(QStringLiteral("FrmRZText"));
    setWindowTitle(QStringLiteral("RZ Mitteilung (RZText)"));
    // A top-level window with a maximise button, so a long notice can be enlarged.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    resize(588, 427);
    centreOnScreen(this);

    eText = new QPlainTextEdit(this);
    eText->setObjectName(QStringLiteral("eText"));
    eText->setReadOnly(true);
    eText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // If the named font is missing, the monospace style hint keeps the columns of the notice
    // aligned.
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
    // Close comes before Save in the tab chain, even though Save sits left of it on screen.
    setTabOrder(eText, btnReload);
    setTabOrder(btnReload, btnClose);
    setTabOrder(btnClose, btnSave);

    connect(btnReload, &QPushButton::clicked, this, &TFrmRZText::btnReloadClick);
    connect(btnSave, &QPushButton::clicked, this, &TFrmRZText::btnSaveClick);
    connect(btnClose, &QPushButton::clicked, this, &TFrmRZText::btnCloseClick);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &TFrmRZText::btnCloseClick);
    // The check may be fetching for the hourly timer as well as for Reload, so this window follows
    // every fetch, not only its own.
    connect(m_check, &NoticeCheck::fetching, this, &TFrmRZText::holdDuringFetch);
}

void TFrmRZText::FetchNotice(std::function<void()> done)
{
    m_check->FetchNotice(std::move(done));
}

void TFrmRZText::holdDuringFetch(bool running)
{
    // The buttons are disabled as well as the window, so they stay disabled if the window is
    // re-enabled before this signal comes again.
    if (running) {
        setEnabled(false);
        btnReload->setEnabled(false);
        btnSave->setEnabled(false);
        btnClose->setEnabled(false);
    } else {
        btnClose->setEnabled(true);
        btnSave->setEnabled(true);
        btnReload->setEnabled(true);
        setEnabled(true);
    }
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
    // Spontaneous shows come from the window system, such as restoring from minimised. They leave
    // the text as it is and do not mark the notice seen again.
    if (!event->spontaneous())
        FormShow();
}

void TFrmRZText::FormShow()
{
    eText->clear();
    eText->setPlainText(Text::fromCp1252(m_check->NoticeText()));
    eText->moveCursor(QTextCursor::Start);
    btnClose->setFocus();
    // Marked seen only after the text is in the editor.
    m_check->markSeen();
}

void TFrmRZText::btnReloadClick()
{
    // Cleared first so that the old notice is not shown as current while the fetch runs.
    eText->clear();
    // The callback refills the editor but, unlike FormShow, does not mark the fetched notice seen.
    FetchNotice([this] { eText->setPlainText(Text::fromCp1252(m_check->NoticeText())); });
}

void TFrmRZText::btnSaveClick()
{
    const QString path = askSaveFileName(this, QStringLiteral("Text Datei (*.txt)"), QStringLiteral("txt"));
    if (path.isEmpty())
        return;
    // The desktop's encoding, the lines as shown.
    QSaveFile file(path);
    // A trailing newline is added after the last line. If open, write or commit fails, QSaveFile
    // leaves any existing file at the path untouched, and the error text is shown.
    if (!file.open(QIODevice::WriteOnly) || file.write(eText->toPlainText().toUtf8() + '\n') < 0 ||
        !file.commit())
        showException(QStringLiteral("Die Datei »%1« konnte nicht gespeichert werden: %2")
                          .arg(path, file.errorString()));
}

void TFrmRZText::btnCloseClick()
{
    // Only hidden, so the widget and its connection to the check stay for the next showNotice.
    hide();
}
