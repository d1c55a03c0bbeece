/*
 * Draws a bar chart of downloaded and uploaded bytes per day or per month and, when program use is
 * available, a list of the programs behind one slot of it. TFrmHistory reads the history log,
 * appends the running counters as today's record, turns the records into slots through
 * History::days or History::months and hands them to HistoryChart. The chart keeps a hovered and a
 * chosen index and reports both through slotHovered and slotChosen; the window keeps the chosen
 * slot as a date, so the choice survives a rebuild. While the window is shown a one-second timer
 * calls refresh, which rereads the log only when its path, size, modification time or the
 * accounting day changed, and rebuilds only when something changed.
 */
#include "traffic/gui/HistoryWindow.h"

#include "platform/gui/FormDialog.h"
#include "traffic/FlowResolver.h"
#include "traffic/Limits.h"
#include "traffic/ProgramUse.h"
#include "traffic/gui/LimitColours.h"

#include <QButtonGroup>
#include <QFileInfo>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include <cmath>

namespace {

// Number of slots asked of History::days and History::months.
constexpr int DayCount = 31;
constexpr int MonthCount = 12;
// The monitor's labels change with every hand-over; once a second is as often as anyone can read.
constexpr int FollowIntervalMs = 1000;
// The programs' list to the right of the chart.
constexpr int ProgramsLeft = 776;
// ProgramsLeft is the chart's right edge (8 + 760) plus an 8-pixel gap.
constexpr int ProgramsWidth = 360;

// Download in the monitor's normal green; maroon marks what is over a limit, as on the monitor's bars.
const QColor &DownloadColour = LimitColours::Normal;
const QColor UploadColour(0, 102, 153);
const QColor &OverColour = LimitColours::Over;
const QColor TodayShade(255, 248, 214);
const QColor GridColour(224, 224, 224);

// Kept as double so that a few bytes still give a fraction of a megabyte for the scale and the
// bars.
double megabytes(qint64 bytes)
{
    return double(bytes) / Limits::BytesPerMB;
}

// 1, 2, 2.5 or 5 times a power of ten, so that about five lines divide the scale.
double gridStep(double top)
{
    // Example: top 105 gives raw 21 and magnitude 10; 10 and 20 fall short, 25 is taken. Top 40
    // gives raw 8 and magnitude 1; 5 falls short, so the loop ends and 10 is returned. top must be
    // above zero for log10, which scaleTopMB ensures.
    const double raw = top / 5;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 2.5, 5.0})
        if (m * magnitude >= raw)
            return m * magnitude;
    return 10 * magnitude;
}

// A share as a student reads it: whole percent, and a small one still shows it is there.
QString percentText(qint64 part, qint64 total)
{
    // Also keeps a zero total from being divided by.
    if (total <= 0 || part <= 0)
        return QStringLiteral("0 %");
    const double percent = 100.0 * double(part) / double(total);
    // Below half a percent lround would give 0; 3 of 1000 shows "< 1 %", 7 of 1000 (0.7) rounds to
    // "1 %".
    if (percent < 0.5)
        return QStringLiteral("< 1 %");
    return QStringLiteral("%1 %").arg(std::lround(percent));
}

// Slots without data are left out; each remaining slot's figures become one line, their own line
// breaks turned into commas.
QString accessibleText(const QList<History::Slot> &columns)
{
    QStringList lines;
    for (const History::Slot &slot : columns) {
        if (slot.hasData)
            lines.append(History::figures(slot).replace(QLatin1Char('\n'), QStringLiteral(", ")));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// paintEvent fills the whole rectangle itself; mouse tracking reports hovering without a pressed
// button; strong focus lets the arrow keys reach keyPressEvent.
HistoryChart::HistoryChart(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
}

void HistoryChart::setSlots(const QList<History::Slot> &columns)
{
    // Other columns (days and months) put other slots under the same point.
    if (columns.size() != m_slots.size()) {
        m_hovered = -1;
        m_chosen = -1;
    }
    m_slots = columns;
    setAccessibleDescription(accessibleText(columns));
    update();
}

// Linear search, first hit wins; slotRect runs down to the widget's bottom, so the date labels
// under the plot count as their slot.
int HistoryChart::slotAt(const QPoint &point) const
{
    for (int i = 0; i < m_slots.size(); ++i) {
        if (slotRect(i).contains(point))
            return i;
    }
    return -1;
}

void HistoryChart::setChosen(int index)
{
    // Anything out of range clears the choice; the repaint happens only on a real change.
    const int chosen = index >= 0 && index < m_slots.size() ? index : -1;
    if (chosen != m_chosen) {
        m_chosen = chosen;
        update();
    }
}

void HistoryChart::hover(int index)
{
    // Emitted only on a change, so the program list is not rebuilt for every pixel of movement.
    if (index != m_hovered) {
        m_hovered = index;
        emit slotHovered(index);
    }
}

void HistoryChart::mouseMoveEvent(QMouseEvent *event)
{
    hover(slotAt(event->position().toPoint()));
    QWidget::mouseMoveEvent(event);
}

void HistoryChart::mousePressEvent(QMouseEvent *event)
{
    // A left click outside every slot gives -1, which clears the choice and is still emitted.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int index = slotAt(event->position().toPoint());
    setChosen(index);
    emit slotChosen(index);
}

void HistoryChart::leaveEvent(QEvent *event)
{
    hover(-1);
    QWidget::leaveEvent(event);
}

void HistoryChart::keyPressEvent(QKeyEvent *event)
{
    // With nothing to choose the keys go to the base class, as do all keys other than the four
    // handled.
    if (m_slots.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Without a chosen slot the keys start from today's, the last one.
    const int from = m_chosen >= 0 ? m_chosen : int(m_slots.size()) - 1;
    int to = from;
    // At either end the choice stays put but is still emitted, e.g. Left on slot 0 gives 0 again.
    switch (event->key()) {
    case Qt::Key_Left:
        to = std::max(0, from - 1);
        break;
    case Qt::Key_Right:
        to = std::min(int(m_slots.size()) - 1, from + 1);
        break;
    case Qt::Key_Home:
        to = 0;
        break;
    case Qt::Key_End:
        to = int(m_slots.size()) - 1;
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    // The keys' choice shows even while the pointer rests on another slot.
    hover(-1);
    setChosen(to);
    emit slotChosen(to);
}

QRect HistoryChart::plotArea() const
{
    // Margins: 48 at the left for the scale's numbers, 30 above for the legend, 50 below for the
    // dates.
    return rect().adjusted(48, 30, -12, -50);
}

QRect HistoryChart::slotRect(int index) const
{
    const QRect plot = plotArea();
    // Edges come from rounded multiples of a fractional width, so the slots tile the plot without
    // gaps or a leftover at the end. Example: width 700 and 31 slots give 22.58 each; slot 0 spans
    // 0 to 23, slot 1 spans 23 to 45.
    const double width = double(plot.width()) / double(m_slots.size());
    const int left = plot.left() + int(std::lround(index * width));
    const int right = plot.left() + int(std::lround((index + 1) * width));
    return QRect(left, plot.top(), right - left, height() - plot.top());
}

double HistoryChart::scaleTopMB() const
{
    // The largest download or upload of any slot decides; days stays true only when no slot is a
    // month.
    double top = 0;
    bool days = true;
    for (const History::Slot &slot : m_slots) {
        top = std::max({top, megabytes(slot.downloaded), megabytes(slot.uploaded)});
        days = days && !slot.month;
    }
    // The day view always shows the download limit, with room above it.
    if (days)
        top = std::max(top, Limits::DownloadLimitMB);
    // Without data or traffic the scale still runs to a positive top, which gridStep needs.
    if (top <= 0)
        top = 1;
    // 5 % room above the top, rounded up to a whole grid step. Example: top 300 gives 315, raw 63,
    // step 100, so the scale ends at 400 MB.
    const double step = gridStep(top * 1.05);
    return std::ceil(top * 1.05 / step) * step;
}

void HistoryChart::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Needed because of WA_OpaquePaintEvent: nothing is painted beneath this widget.
    painter.fillRect(rect(), palette().base());
    painter.setPen(palette().mid().color());
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    if (m_slots.isEmpty())
        return;

    const QRect plot = plotArea();
    // The view is judged by the first slot alone.
    const bool dayView = !m_slots.first().month;
    const double top = scaleTopMB();
    // Maps megabytes to a pixel row: 0 lands on the plot's bottom, top on its upper edge.
    const auto y = [&](double mb) { return plot.bottom() - int(std::lround(mb / top * plot.height())); };
    const QFontMetrics metrics(font());

    // Today's slot stands out behind its bars.
    for (int i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].live)
            painter.fillRect(slotRect(i).adjusted(1, 0, -1, -(height() - plot.bottom())), TodayShade);
    }

    // The scale: lines and megabytes at the left.
    const double step = gridStep(top);
    painter.setPen(palette().text().color());
    painter.drawText(QRect(0, plot.top() - 24, plot.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("MB"));
    // Half a step of slack keeps the top line from being lost to rounding in the repeated
    // additions.
    for (double mb = 0; mb <= top + step / 2; mb += step) {
        const int at = y(mb);
        painter.setPen(GridColour);
        painter.drawLine(plot.left(), at, plot.right(), at);
        painter.setPen(palette().text().color());
        painter.drawText(QRect(0, at - 8, plot.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(mb));
    }

    // The bars, download left and upload right in each slot; a bar over its limit is maroon.
    for (int i = 0; i < m_slots.size(); ++i) {
        const History::Slot &slot = m_slots[i];
        const QRect area = slotRect(i);
        if (slot.hasData) {
            // Each bar takes 36 % of the slot, at least 2 pixels; download ends just left of the
            // centre, upload starts one pixel right of it.
            const int barWidth = std::max(2, int(area.width() * 0.36));
            const int middle = area.center().x();
            const auto bar = [&](int left, qint64 bytes, bool over, const QColor &colour) {
                // A few bytes still show as a line.
                const int barTop =
                    std::min(y(megabytes(bytes)), bytes > 0 ? plot.bottom() - 1 : plot.bottom());
                painter.fillRect(QRect(QPoint(left, barTop), QPoint(left + barWidth - 1, plot.bottom())),
                                 over ? OverColour : colour);
            };
            // A month slot turns maroon when any of its days went over the limit.
            bar(middle - barWidth, slot.downloaded, slot.daysOverDownload > 0, DownloadColour);
            bar(middle + 1, slot.uploaded, slot.daysOverUpload > 0, UploadColour);
        }

        // The date under the slot: turned upright for the narrow days.
        QFont labelFont = font();
        // The running slot's date is bold; the plain font is set back after each label.
        labelFont.setBold(slot.live);
        painter.setFont(labelFont);
        painter.setPen(palette().text().color());
        const QString label = History::shortLabel(slot);
        if (dayView) {
            painter.save();
            // Turned clockwise, the line's height runs to the right of the point it starts at.
            painter.translate(area.center().x() - metrics.height() / 2, plot.bottom() + 4);
            painter.rotate(90);
            // The 46-pixel length keeps the turned label inside the 50-pixel margin below the
            // plot.
            painter.drawText(QRect(0, -metrics.height(), 46, metrics.height()),
                             Qt::AlignLeft | Qt::AlignVCenter, label);
            painter.restore();
        } else {
            painter.drawText(QRect(area.left(), plot.bottom() + 4, area.width(), metrics.height()),
                             Qt::AlignCenter, label);
        }
        painter.setFont(font());
    }

    painter.setPen(palette().text().color());
    painter.drawLine(plot.left(), plot.bottom(), plot.right(), plot.bottom());

    // The chosen slot framed; with the keyboard's focus and nothing chosen, today's in dots.
    const int framed = m_chosen >= 0 ? m_chosen : (hasFocus() ? int(m_slots.size()) - 1 : -1);
    if (framed >= 0) {
        painter.setPen(QPen(palette().highlight().color(), 2, m_chosen >= 0 ? Qt::SolidLine : Qt::DotLine));
        painter.drawRect(slotRect(framed).adjusted(1, -2, -2, -2));
    }

    // The daily limits; a month's sum has no limit of its own.
    if (dayView) {
        // A dashed line at the limit, its text at the right above the line on a filled box so grid
        // lines do not cross the words.
        const auto limit = [&](double mb, const QColor &colour, const QString &text) {
            const int at = y(mb);
            painter.setPen(QPen(colour, 1, Qt::DashLine));
            painter.drawLine(plot.left(), at, plot.right(), at);
            const QRect box(plot.right() - metrics.horizontalAdvance(text) - 6, at - metrics.height() - 1,
                            metrics.horizontalAdvance(text) + 4, metrics.height());
            painter.fillRect(box, palette().base());
            painter.setPen(colour);
            painter.drawText(box, Qt::AlignCenter, text);
        };
        limit(Limits::DownloadLimitMB, DownloadColour,
              QStringLiteral("Download-Limit %1 MB").arg(Limits::DownloadLimitMB));
        limit(Limits::UploadLimitMB, UploadColour,
              QStringLiteral("Upload-Limit %1 MB").arg(Limits::UploadLimitMB));
    }

    // The legend above the bars.
    int x = plot.left();
    const int legendTop = 8;
    const auto key = [&](const QColor &colour, const QString &text) {
        painter.fillRect(QRect(x, legendTop + 2, 10, 10), colour);
        x += 14;
        painter.setPen(palette().text().color());
        painter.drawText(QPoint(x, legendTop + metrics.ascent()), text);
        x += metrics.horizontalAdvance(text) + 16;
    };
    key(DownloadColour, QStringLiteral("Download"));
    key(UploadColour, QStringLiteral("Upload"));
    key(OverColour,
        dayView ? QStringLiteral("über dem Limit") : QStringLiteral("Monat mit Tagen über dem Limit"));
    key(TodayShade,
        dayView ? QStringLiteral("heute, läuft noch") : QStringLiteral("dieser Monat, läuft noch"));
}

bool HistoryChart::event(QEvent *event)
{
    // Handles only tooltips; the slot's rectangle goes with the text so the tip hides once the
    // pointer leaves that slot.
    if (event->type() != QEvent::ToolTip)
        return QWidget::event(event);
    const auto *help = static_cast<QHelpEvent *>(event);
    for (int i = 0; i < m_slots.size(); ++i) {
        const QRect area = slotRect(i);
        if (area.contains(help->pos())) {
            QToolTip::showText(help->globalPos(), History::figures(m_slots[i]), this, area);
            return true;
        }
    }
    // Outside every slot any shown tip is hidden; the event is still reported as handled.
    QToolTip::hideText();
    event->ignore();
    return true;
}

// logFile and counters are called again at every refresh; programUse may be null, and then no
// program list is built and the window stays narrow.
TFrmHistory::TFrmHistory(std::function<QString()> logFile, std::function<Counters()> counters,
                         ProgramUse *programUse, QWidget *parent)
    : QWidget(parent), m_logFile(std::move(logFile)), m_counters(std::move(counters)),
      m_programUse(programUse)
{
    setObjectName(QStringLiteral("FrmHistory"));
    setWindowTitle(QStringLiteral("Verlauf"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    // The programs' list beside the chart, so that the window still fits a screen 800 pixels high.
    const int width = m_programUse ? ProgramsLeft + ProgramsWidth + 8 : ProgramsLeft;
    setFixedSize(width, 434);
    centreOnScreen(this);

    rbDays = new QRadioButton(QStringLiteral("31 Tage"), this);
    rbDays->setObjectName(QStringLiteral("rbDays"));
    rbDays->setGeometry(8, 8, 90, 22);
    // The day view is the default; the group keeps the two buttons exclusive.
    rbDays->setChecked(true);
    rbMonths = new QRadioButton(QStringLiteral("12 Monate"), this);
    rbMonths->setObjectName(QStringLiteral("rbMonths"));
    rbMonths->setGeometry(100, 8, 100, 22);
    auto *group = new QButtonGroup(this);
    group->addButton(rbDays);
    group->addButton(rbMonths);

    chart = new HistoryChart(this);
    chart->setObjectName(QStringLiteral("chart"));
    chart->setAccessibleName(QStringLiteral("Verlauf"));
    chart->setGeometry(8, 36, 760, 356);

    if (m_programUse) {
        labPrograms = new QLabel(this);
        labPrograms->setObjectName(QStringLiteral("labPrograms"));
        labPrograms->setTextFormat(Qt::PlainText);
        QFont bold = font();
        bold.setBold(true);
        labPrograms->setFont(bold);
        labPrograms->setGeometry(ProgramsLeft, 36, ProgramsWidth, 20);

        lvPrograms = new QTreeWidget(this);
        lvPrograms->setObjectName(QStringLiteral("lvPrograms"));
        lvPrograms->setAccessibleName(QStringLiteral("Programme"));
        lvPrograms->setColumnCount(4);
        lvPrograms->setHeaderLabels({QStringLiteral("Programm"), QStringLiteral("Anteil"),
                                     QStringLiteral("Download"), QStringLiteral("Upload")});
        lvPrograms->setRootIsDecorated(false);
        lvPrograms->setUniformRowHeights(true);
        lvPrograms->setAllColumnsShowFocus(true);
        lvPrograms->setSelectionMode(QAbstractItemView::SingleSelection);
        lvPrograms->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        lvPrograms->setTextElideMode(Qt::ElideRight);
        QHeaderView *header = lvPrograms->header();
        header->setStretchLastSection(false);
        header->setSectionsMovable(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < 4; ++column) {
            header->setSectionResizeMode(column, QHeaderView::Fixed);
            lvPrograms->headerItem()->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        }
        header->resizeSection(1, 50);
        header->resizeSection(2, 70);
        header->resizeSection(3, 70);
        lvPrograms->setGeometry(ProgramsLeft, 58, ProgramsWidth, 270);

        labProgramsNote = new QLabel(this);
        labProgramsNote->setObjectName(QStringLiteral("labProgramsNote"));
        labProgramsNote->setTextFormat(Qt::PlainText);
        labProgramsNote->setWordWrap(true);
        labProgramsNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        labProgramsNote->setGeometry(ProgramsLeft, 334, ProgramsWidth, 58);
    }

    labNote = new QLabel(this);
    labNote->setObjectName(QStringLiteral("labNote"));
    labNote->setTextFormat(Qt::PlainText);
    // Leaves room at the right for the OK button.
    labNote->setGeometry(8, 401, width - 116, 25);

    btnClose = new QPushButton(QStringLiteral("OK"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setGeometry(width - 92, 401, 84, 25);
    btnClose->setDefault(true);

    // Runs only while the window is shown, started in showEvent and stopped in hideEvent.
    m_follow = new QTimer(this);
    m_follow->setInterval(FollowIntervalMs);
    connect(m_follow, &QTimer::timeout, this, &TFrmHistory::refresh);
    // Only rbDays is connected: switching to months unchecks it, so each switch calls rebuild
    // once.
    connect(rbDays, &QRadioButton::toggled, this, [this] {
        // A chosen day is no month: the other view starts again from the running slot.
        m_chosen = QDate();
        rebuild();
    });
    connect(chart, &HistoryChart::slotHovered, this, &TFrmHistory::chartHovered);
    connect(chart, &HistoryChart::slotChosen, this, &TFrmHistory::chartChosen);
    if (m_programUse)
        connect(m_programUse, &ProgramUse::changed, this, [this] { m_programsChanged = true; });
    // Hidden, not closed, so the same window is shown again by showHistory.
    connect(btnClose, &QPushButton::clicked, this, &QWidget::hide);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::hide);
}

void TFrmHistory::showHistory()
{
    show();
    raise();
    activateWindow();
}

void TFrmHistory::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Read afresh at every show: the log may have been replaced while the window was hidden. A slot
    // chosen before is forgotten: the window opens on today.
    m_logRead = false;
    m_chosen = QDate();
    refresh();
    m_follow->start();
}

void TFrmHistory::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_follow->stop();
}

void TFrmHistory::refresh()
{
    const QString path = m_logFile();
    const QFileInfo info(path);
    // A missing file counts as size -1, so its appearing or vanishing forces a reread.
    const qint64 size = info.exists() ? info.size() : -1;
    const QDateTime modified = info.exists() ? info.lastModified() : QDateTime();
    // The accounting day, which need not be the calendar date, decides which slot is today.
    const QDate today = History::accountingDate(DateTime::now());
    bool changed = false;
    // A closing appends a record; a new accounting day moves every slot.
    if (!m_logRead || path != m_logPath || size != m_logSize || modified != m_logModified ||
        today != m_today) {
        m_log = History::readLog(path);
        m_logRead = true;
        m_logPath = path;
        m_logSize = size;
        m_logModified = modified;
        m_today = today;
        changed = true;
    }
    // Only downloaded and uploaded are compared and kept in m_shown.
    const Counters counters = m_counters();
    if (counters.downloaded != m_shown.downloaded || counters.uploaded != m_shown.uploaded) {
        m_shown = counters;
        changed = true;
    }
    // rebuild ends in showPrograms, so the flag is handled either way.
    if (changed)
        rebuild();
    else if (m_programsChanged)
        showPrograms();
}

void TFrmHistory::rebuild()
{
    // Before the first read there are no records to show.
    if (!m_logRead)
        return;
    QList<History::DayRecord> records = m_log.records;
    // The running counters stand for today's record; negative values are counted as zero.
    records.append({m_today, std::max<qint64>(0, m_shown.downloaded), std::max<qint64>(0, m_shown.uploaded)});
    QList<History::Slot> columns = rbDays->isChecked() ? History::days(records, m_today, DayCount)
                                                       : History::months(records, m_today, MonthCount);
    // Today is always the last slot.
    if (!columns.isEmpty())
        columns.last().live = true;
    chart->setSlots(columns);
    int chosen = -1;
    // The chosen date is matched against each slot's first date; a match in the new slots becomes
    // the chart's choice.
    for (int i = 0; i < columns.size() && m_chosen.isValid(); ++i) {
        if (columns[i].first == m_chosen)
            chosen = i;
    }
    // A date no longer among the slots, such as one that scrolled out, is forgotten.
    if (chosen < 0)
        m_chosen = QDate();
    chart->setChosen(chosen);
    labNote->setText(History::note(m_log));
    showPrograms();
}

int TFrmHistory::programsSlot() const
{
    // The hovered slot wins over the chosen one, which wins over today's, the last; with no slots
    // the result is -1.
    const QList<History::Slot> &columns = chart->shownSlots();
    if (chart->hovered() >= 0)
        return chart->hovered();
    if (chart->chosen() >= 0)
        return chart->chosen();
    return int(columns.size()) - 1;
}

void TFrmHistory::chartHovered(int)
{
    showPrograms();
}

void TFrmHistory::chartChosen(int index)
{
    const QList<History::Slot> &columns = chart->shownSlots();
    // Kept as the slot's first date, not its index, so the choice still holds after a new day
    // moves every slot.
    m_chosen = index >= 0 && index < columns.size() ? columns[index].first : QDate();
    showPrograms();
}

void TFrmHistory::showPrograms()
{
    // Cleared first, so every path out of here counts as having shown the latest program use.
    m_programsChanged = false;
    if (!m_programUse)
        return;
    lvPrograms->clear();
    const int index = programsSlot();
    // Without slots the heading and note are emptied along with the list.
    if (index < 0) {
        labPrograms->clear();
        labProgramsNote->clear();
        return;
    }
    const History::Slot &slot = chart->shownSlots()[index];
    QString heading = (slot.month ? QStringLiteral("Programme im %1") : QStringLiteral("Programme am %1"))
                          .arg(History::longLabel(slot));
    if (slot.live)
        heading += slot.month ? QStringLiteral(" (läuft noch)") : QStringLiteral(" (heute, läuft noch)");
    labPrograms->setText(heading);

    const QList<ProgramShare> shares = m_programUse->shares(slot);
    qint64 total = 0;
    bool named = false;
    for (const ProgramShare &share : shares) {
        total += share.total();
        // named becomes true only when some share with traffic belongs to a known program.
        named = named || (share.total() > 0 && share.program != FlowResolver::unknownName());
    }
    QString note;
    if (total <= 0) {
        note = slot.month ? QStringLiteral("Kein Verkehr in diesem Monat.")
                          : QStringLiteral("Kein Verkehr an diesem Tag.");
    } else {
        // Shares of zero give no row; each percentage is taken of the total over all shares.
        for (const ProgramShare &share : ProgramUse::top(shares)) {
            if (share.total() <= 0)
                continue;
            auto *item = new QTreeWidgetItem(lvPrograms, {share.program, percentText(share.total(), total),
                                                          FormatMegabytes(share.downloaded),
                                                          FormatMegabytes(share.uploaded)});
            for (int column = 1; column < 4; ++column)
                item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
            item->setToolTip(0, share.program);
        }
        // Traffic exists but is all from unknown programs, so the list alone would be misleading.
        if (!named)
            note = slot.month ? QStringLiteral("Für diesen Monat sind keine Programme bekannt.")
                              : QStringLiteral("Für diesen Tag sind keine Programme bekannt.");
    }
    labProgramsNote->setText(note);
    // The heading and the note are joined into the list's description for screen readers.
    lvPrograms->setAccessibleDescription(note.isEmpty() ? heading : heading + QLatin1Char(' ') + note);
}
