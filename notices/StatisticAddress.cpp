/*
 * Replaces the statistics address's "Mode" parameter: the first "Mode=" up to and including its
 * "&" goes, and the new one is appended unless empty.
 */
#include "notices/StatisticAddress.h"

QByteArray editStatisticAddress(QByteArray address, const QByteArray &mode)
{
    const qsizetype at = address.indexOf("Mode=");
    if (at >= 0) {
        qsizetype end = address.indexOf('&', at);
        if (end < 0)
            end = address.size();
        else
            ++end;
        // "s?Mode=24H&u=1" with mode "X" becomes "s?u=1&Mode=X".
        address.remove(at, end - at);
    }
    if (!mode.isEmpty())
        address += "&Mode=" + mode;
    return address;
}
