#pragma once

#include <QByteArray>

// The statistics address with its "Mode" parameter replaced by `mode` (none when empty).
QByteArray editStatisticAddress(QByteArray address, const QByteArray &mode);
