#pragma once

#include <QByteArray>

// The statistics address with its "Mode" parameter replaced by `mode` (none when empty).
QByteArray EditStatisticAddress(QByteArray address, const QByteArray &mode);
