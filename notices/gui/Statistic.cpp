/*
 * Window that fetches and shows the user's traffic chart. LoadStatistic runs one fetch at a time:
 * it shows a progress panel, disables the controls, then logs in through the session. On success
 * it downloads the chart, using the address with its Mode set from the combo box. DownloadChart
 * transfers the bytes, reads them as a GIF and sizes the window to the image. Every path ends in
 * finishLoading, which shows any message, re-enables the controls, clears m_fetching and emits
 * loaded().
 */
#include "notices/gui/Statistic.h"

#include "access/Http.h"
#include "access/Session.h"
#include "app/Text.h"
#include "platform/gui/FormDialog.h"
#include "platform/gui/MessageBox.h"
#include "platform/gui/Pictures.h"
#include "platform/gui/SaveDialog.h"

#include <QBuffer>
#include <QComboBox>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSaveFile>
#include <QShortcut>

TFrmStatistic::TFrmStatistic(CampusSession *session) : QWidget(nullptr), m_session(session)
{
    setObjectName(QStringLiteral("FrmStatistic"));
    setWindowTitle(QStringLiteral("Umsatzstatistik"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // A single fixed border: the user cannot resize it, which only the size limits tell X11 and Wayland.
    setFixedSize(612, 355);
    centreOnScreen(this);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(Pictures::icon("statistic").pixmap(16, 16));
    Image1->setGeometry(8, 12, 16, 16);
    comMode = new QComboBox(this);
    comMode->setObjectName(QStringLiteral("comMode"));
    comMode->addItems({QStringLiteral("Letzte 24 Stunden"), QStringLiteral("Letzte 2 Wochen")});
    comMode->setGeometry(30, 8, 180, 24);
    imStatistic = new QLabel(this);
    imStatistic->setObjectName(QStringLiteral("imStatistic"));
    imStatistic->setGeometry(8, 40, 595, 272);

    panelProgress = new QWidget(this);
    panelProgress->setObjectName(QStringLiteral("panelProgress"));
    panelProgress->resize(194, 41);
    auto *grid = new QGridLayout(panelProgress);
    grid->setContentsMargins(0, 0, 0, 0);
    labProgress = new QLabel(QStringLiteral("Bitte warten..."), panelProgress);
    labProgress->setObjectName(QStringLiteral("labProgress"));
    labProgress->setAlignment(Qt::AlignCenter);
    barProgress = new QProgressBar(panelProgress);
    barProgress->setObjectName(QStringLiteral("barProgress"));
    // Not a percentage: each progress callback moves the bar one step, and after 45 it starts
    // again at 0.
    barProgress->setRange(0, 45);
    barProgress->setTextVisible(false);
    grid->addWidget(labProgress, 0, 0);
    grid->addWidget(barProgress, 1, 0);
    panelProgress->hide();

    btnReload = new QPushButton(QStringLiteral("Aktualisieren"), this);
    btnReload->setObjectName(QStringLiteral("btnReload"));
    btnReload->setGeometry(8, 322, 100, 26);
    btnSave = new QPushButton(QStringLiteral("Speichern"), this);
    btnSave->setObjectName(QStringLiteral("btnSave"));
    btnSave->setGeometry(114, 322, 100, 26);
    btnClose = new QPushButton(QStringLiteral("OK"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setGeometry(504, 322, 100, 26);
    btnClose->setDefault(true);
    setTabOrder(comMode, btnReload);
    setTabOrder(btnReload, btnClose);
    setTabOrder(btnClose, btnSave);

    // The combo box is disabled while a fetch runs, so the user cannot switch mode in the middle
    // of one.
    connect(comMode, &QComboBox::currentIndexChanged, this, &TFrmStatistic::comModeChange);
    connect(btnReload, &QPushButton::clicked, this, &TFrmStatistic::btnReloadClick);
    connect(btnSave, &QPushButton::clicked, this, &TFrmStatistic::btnSaveClick);
    connect(btnClose, &QPushButton::clicked, this, &TFrmStatistic::btnCloseClick);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &TFrmStatistic::btnCloseClick);
}

void TFrmStatistic::showAndLoad()
{
    show();
    raise();
    activateWindow();
    // One fetch at a time: a second would clear the image the first is loading.
    if (!m_fetching)
        LoadStatistic();
}

void TFrmStatistic::LoadStatistic()
{
    // A second call during a fetch returns here, with no second loaded().
    if (m_fetching)
        return;
    m_fetching = true;
    imStatistic->hide();
    imStatistic->clear();
    m_chartBytes.clear();
    // Centred on the chart area. With the design sizes: x = 8 + (595 − 194) / 2 = 208 and y = 40 +
    // (272 − 41) / 2 = 155. A chart that resized the label moves the panel with it.
    panelProgress->move(imStatistic->x() + (imStatistic->width() - panelProgress->width()) / 2,
                        imStatistic->y() + (imStatistic->height() - panelProgress->height()) / 2);
    barProgress->setValue(0);
    panelProgress->show();
    panelProgress->raise();
    comMode->setEnabled(false);
    btnSave->setEnabled(false);
    btnReload->setEnabled(false);

    // beginAccess is only tried when logged in, so endAccess in the callback always pairs with a
    // successful beginAccess. Not logged in ends with no message box.
    if (!(m_session->LoggedIn() && m_session->beginAccess())) {
        finishLoading(false, std::nullopt);
        return;
    }
    // endAccess runs first in every branch, before any message box or download.
    m_session->loginWithPrompt(true, [this](std::optional<int> result, const QByteArray &address) {
        m_session->endAccess();
        // A missing result maps to -1 and so to the default branch.
        switch (result.value_or(-1)) {
        case 0:
            if (address.isEmpty()) {
                finishLoading(false, QStringLiteral("Umsatzstatistik konnte nicht geholt werden."));
                return;
            }
            // On failure, the message shown is whatever LoginMessage holds at that point.
            DownloadChart(editStatisticAddress(address, StatisticMode), [this](bool shown) {
                finishLoading(shown, shown ? std::nullopt : std::optional(Text::fromCp1252(LoginMessage)));
            });
            return;
        case 1:
            finishLoading(false, Text::fromCp1252(LoginMessage));
            return;
        case 2:
            finishLoading(false, QStringLiteral("Überprüfen Sie LoginID und Passwort."));
            return;
        case 3:
            finishLoading(false, QStringLiteral("Ihr Account wurde vorübergehend gesperrt."));
            return;
        default:
            // Declined: nothing to say.
            finishLoading(false, result ? std::optional(QString()) : std::nullopt);
            return;
        }
    });
}

void TFrmStatistic::finishLoading(bool shown, const std::optional<QString> &message)
{
    // The controls are only re-enabled after ShowMessageBox returns.
    if (message)
        ShowMessageBox(QMessageBox::Critical, QMessageBox::Abort, *message);

    btnReload->setEnabled(true);
    btnSave->setEnabled(true);
    comMode->setEnabled(true);
    panelProgress->hide();
    // On failure the chart label stays hidden and cleared.
    if (shown)
        imStatistic->show();
    // Cleared before loaded(), so a receiver of loaded() can start the next fetch.
    m_fetching = false;
    emit loaded();
}

void TFrmStatistic::DownloadChart(const QByteArray &address, std::function<void(bool shown)> done)
{
    Http::TransferOptions options;
    // The chart is binary; ChartLimit caps its size.
    options.text = false;
    options.limit = Http::ChartLimit;
    // The QPointers keep the callback from touching a destroyed bar or window. It advances the
    // bar, wrapping 45 to 0, and returns whether the window is still visible; a destroyed window
    // gives false.
    options.progress = [bar = QPointer<QProgressBar>(barProgress), window = QPointer<QWidget>(this)] {
        if (!bar || !window)
            return false;
        int position = bar->value() + 1;
        if (position > bar->maximum())
            position = 0;
        bar->setValue(position);
        return window->isVisible();
    };
    ChartStream.clear();
    Http::Transfer(
        address, nullptr, options, this, [this, done = std::move(done)](Http::TransferResult transfer) {
            // A stopped transfer reports shown, so finishLoading raises no message box.
            if (transfer.stopped) {
                done(true);
                return;
            }
            // LoginMessage is not set here, so the message shown is the one left from earlier.
            if (transfer.outcome == HttpOutcome::NotStarted) {
                done(false);
                return;
            }
            if (transfer.outcome == HttpOutcome::Failed) {
                LoginMessage = transfer.error;
                done(false);
                return;
            }
            ChartStream = std::move(transfer.body);
            QString error;
            const QImage image = readChart(ChartStream, &error);
            // A body that is not a readable GIF is dropped, and the reader's reason becomes the
            // message.
            if (image.isNull()) {
                ChartStream.clear();
                LoginMessage = Text::toCp1252(
                    QStringLiteral("Die Umsatzstatistik ist kein lesbares GIF-Bild (%1).").arg(error));
                done(false);
                return;
            }
            // Kept for Save; ChartStream only holds bytes while the transfer result is being read.
            m_chartBytes = ChartStream;
            ChartStream.clear();
            imStatistic->setPixmap(QPixmap::fromImage(image));
            imStatistic->resize(image.size());
            // The window fits the chart with the design margins: a 595×272 chart gives 612×355,
            // the size set in the constructor.
            setFixedSize(imStatistic->width() + 17, imStatistic->height() + 83);
            done(true);
        });
}

QImage readChart(const QByteArray &bytes, QString *error)
{
    // QBuffer needs a non-const array, so the bytes are copied.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // The format is forced to GIF, so other image data fails instead of being accepted.
    QImageReader reader(&buffer, "gif");
    const QImage image = reader.read();
    if (image.isNull() && error)
        *error = reader.errorString();
    return image;
}

void TFrmStatistic::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The constructor's setFixedSize runs before the buttons exist, which sends a resize event
    // while they are still null.
    if (!btnClose)
        return;
    // The buttons keep to the bottom edge (OK also to the right one): the window takes the chart's
    // size, and a chart smaller than the design would hide them otherwise.
    const int top = height() - 33;
    btnReload->move(btnReload->x(), top);
    btnSave->move(btnSave->x(), top);
    btnClose->move(width() - 108, top);
}

void TFrmStatistic::comModeChange()
{
    // Index 1 gives an empty mode, and editStatisticAddress then leaves the address without any
    // Mode parameter.
    StatisticMode = comMode->currentIndex() == 0 ? QByteArray("24H") : QByteArray();
    LoadStatistic();
}

void TFrmStatistic::btnReloadClick()
{
    LoadStatistic();
}

void TFrmStatistic::btnSaveClick()
{
    const QString path = askSaveFileName(this, QStringLiteral("GIF Datei (*.gif)"), QStringLiteral("gif"));
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    // Checked only after a path was chosen; the QSaveFile was never opened, so nothing is written.
    if (m_chartBytes.isEmpty()) {
        showException(QStringLiteral("Es ist keine Umsatzstatistik geladen, die gespeichert werden könnte."));
        return;
    }
    if (!file.open(QIODevice::WriteOnly) || file.write(m_chartBytes) < 0 || !file.commit())
        showException(QStringLiteral("Die Datei »%1« konnte nicht gespeichert werden: %2")
                          .arg(path, file.errorString()));
}

void TFrmStatistic::btnCloseClick()
{
    hide();
}

void TFrmStatistic::stopTimers() {}
