#pragma once

#include "platform/gui/Layer.h"

#include "notices/StatisticAddress.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class CampusSession;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

// The user's traffic chart from the statistics server.
class TFrmStatistic : public QWidget
{
    Q_OBJECT
public:
    explicit TFrmStatistic(CampusSession *session);

    QLabel *Image1 = nullptr;
    QComboBox *comMode = nullptr;
    QLabel *imStatistic = nullptr;
    QWidget *panelProgress = nullptr;
    QLabel *labProgress = nullptr;
    QProgressBar *barProgress = nullptr;
    QPushButton *btnReload = nullptr;
    QPushButton *btnClose = nullptr;
    QPushButton *btnSave = nullptr;

    QByteArray StatisticMode = "24H";
    QByteArray ChartStream;

    // Runs on the event loop: loaded() says when the window shows the result.
    void LoadStatistic();
    void DownloadChart(const QByteArray &address, std::function<void(bool shown)> done);
    // The tray item: while a fetch runs it only shows the window.
    void showAndLoad();
    bool fetching() const { return m_fetching; }
    // The bytes of the chart shown, saved unchanged (Qt reads GIF but cannot write it).
    QByteArray chartBytes() const { return m_chartBytes; }
    void comModeChange();
    void btnReloadClick();
    void btnSaveClick();
    void btnCloseClick();
    void stopTimers();

signals:
    void loaded();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void finishLoading(bool shown, const std::optional<QString> &message);

    CampusSession *m_session;
    bool m_fetching = false;
    QByteArray m_chartBytes;
};

// The chart as an image when the bytes are a readable GIF; null otherwise, with the reader's reason.
QImage readChart(const QByteArray &bytes, QString *error);
