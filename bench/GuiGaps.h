#pragma once

// How long the GUI thread went without running a 10 ms timer while some work ran on it.
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

namespace Bench {

struct GuiGaps
{
    qint64 largest = 0;
    qint64 second = 0;
    int ticks = 0;
    qint64 elapsedMs = 0;

    void add(qint64 gap)
    {
        if (gap > largest) {
            second = largest;
            largest = gap;
        } else if (gap > second) {
            second = gap;
        }
    }
};

inline GuiGaps measureGuiGaps(const std::function<void()> &work)
{
    GuiGaps gaps;
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        gaps.add(clock.elapsed() - last);
        last = clock.elapsed();
        ++gaps.ticks;
    });
    timer.start(10);
    clock.start();
    work();
    gaps.elapsedMs = clock.elapsed();
    gaps.add(gaps.elapsedMs - last);
    return gaps;
}

} // namespace Bench
