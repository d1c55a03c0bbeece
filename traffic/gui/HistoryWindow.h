#pragma once

#include "platform/gui/Layer.h"

#include "traffic/History.h"

#include <QDateTime>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;

// The bars of the history window, drawn with Qt's own painter: download and upload per slot, the limits
// as lines in the day view, bars over a limit in maroon, the date under each slot and the exact figures
// as the tooltip and the accessible text.
class HistoryChart : public QWidget
{
    Q_OBJECT
public:
    explicit HistoryChart(QWidget *parent = nullptr);
    void setSlots(const QList<History::Slot> &columns);
    const QList<History::Slot> &shownSlots() const { return m_slots; }
    // The slot's column, from the top of the bars to the bottom of its date.
    QRect slotRect(int index) const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    QRect plotArea() const;
    double scaleTopMB() const;

    QList<History::Slot> m_slots;
};

// The window "Verlauf": the last 31 accounting days from the log file and today's running counters, or
// the last 12 months. It follows the counters while it is shown.
class TFrmHistory : public QWidget
{
    Q_OBJECT
public:
    struct Counters
    {
        qint64 downloaded = 0;
        qint64 uploaded = 0;
    };
    // The log file's path and the monitor's running counters, read whenever the window looks.
    TFrmHistory(std::function<QString()> logFile, std::function<Counters()> counters,
                QWidget *parent = nullptr);

    HistoryChart *chart = nullptr;
    QRadioButton *rbDays = nullptr;
    QRadioButton *rbMonths = nullptr;
    QLabel *labNote = nullptr;
    QPushButton *btnClose = nullptr;

    void showHistory();
    // Reads the log again when it changed or a new accounting day began, and takes the counters.
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();

    std::function<QString()> m_logFile;
    std::function<Counters()> m_counters;
    QTimer *m_follow = nullptr;
    History::Log m_log;
    bool m_logRead = false;
    QString m_logPath;
    qint64 m_logSize = -1;
    QDateTime m_logModified;
    QDate m_today;
    Counters m_shown;
};
