#pragma once

#include "platform/gui/Layer.h"

#include "traffic/History.h"

#include <QDateTime>
#include <QWidget>

#include <functional>

class ProgramUse;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;
class QTreeWidget;

// The bars of the history window, drawn with Qt's own painter: download and upload per slot, the limits
// as lines in the day view, bars over a limit in maroon, the date under each slot and the exact figures
// as the tooltip and the accessible text. A slot can be chosen with the mouse or the arrow keys; the
// chosen one is framed.
class HistoryChart : public QWidget
{
    Q_OBJECT
public:
    explicit HistoryChart(QWidget *parent = nullptr);
    void setSlots(const QList<History::Slot> &columns);
    const QList<History::Slot> &shownSlots() const { return m_slots; }
    // The slot's column, from the top of the bars to the bottom of its date.
    QRect slotRect(int index) const;
    // The slot whose column holds the point, or -1.
    int slotAt(const QPoint &point) const;
    // The chosen slot, framed; -1 for none.
    void setChosen(int index);
    int chosen() const { return m_chosen; }
    // The slot under the pointer, or -1.
    int hovered() const { return m_hovered; }

signals:
    // The pointer went onto a slot's column, or off all of them (-1).
    void slotHovered(int index);
    // A slot was chosen by a click or a key; -1 for a click beside the slots.
    void slotChosen(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QRect plotArea() const;
    double scaleTopMB() const;
    void hover(int index);

    QList<History::Slot> m_slots;
    int m_hovered = -1;
    int m_chosen = -1;
};

// The window "Verlauf": the last 31 accounting days from the log file and today's running counters, or
// the last 12 months. It follows the counters while it is shown. Beside the chart, the programs that used a
// slot's traffic: today's, the one under the pointer, or the one chosen.
class TFrmHistory : public QWidget
{
    Q_OBJECT
public:
    struct Counters
    {
        qint64 downloaded = 0;
        qint64 uploaded = 0;
    };
    // The log file's path and the monitor's running counters, read whenever the window looks; the
    // programs' shares, or null for a window without them.
    TFrmHistory(std::function<QString()> logFile, std::function<Counters()> counters, ProgramUse *programUse,
                QWidget *parent = nullptr);

    HistoryChart *chart = nullptr;
    QRadioButton *rbDays = nullptr;
    QRadioButton *rbMonths = nullptr;
    QLabel *labNote = nullptr;
    QPushButton *btnClose = nullptr;
    QLabel *labPrograms = nullptr;
    QTreeWidget *lvPrograms = nullptr;
    QLabel *labProgramsNote = nullptr;

    void showHistory();
    // Reads the log again when it changed or a new accounting day began, and takes the counters.
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void rebuild();
    // The slot whose programs the list shows: the hovered one, else the chosen one, else today's.
    int programsSlot() const;
    void showPrograms();
    void chartHovered(int index);
    void chartChosen(int index);

    std::function<QString()> m_logFile;
    std::function<Counters()> m_counters;
    ProgramUse *m_programUse = nullptr;
    // The ledger's shares changed since the list was filled; the follow timer takes it up.
    bool m_programsChanged = false;
    // The chosen slot by its first day, so that it stays put when a new day moves the slots; invalid
    // for none.
    QDate m_chosen;
    QTimer *m_follow = nullptr;
    History::Log m_log;
    bool m_logRead = false;
    QString m_logPath;
    qint64 m_logSize = -1;
    QDateTime m_logModified;
    QDate m_today;
    Counters m_shown;
};
