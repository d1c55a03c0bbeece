/*
 * Turns a Status into the JSON text that the status query answers with. statusJson builds one
 * object with a fixed set of keys. The two counters go through counter(). Every time goes through
 * isoTime(). The programs become an array of objects, and the capture and forecast parts become
 * nested objects.
 */
#include "app/Status.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// With the offset, a script needs no knowledge of the desktop's time zone. Always as +hh:mm: Qt writes
// UTC as "Z", which some readers (Python before 3.11) refuse.
QJsonValue isoTime(const QDateTime &time)
{
    // Converting to a fixed offset equal to the time's own keeps the instant and makes the written
    // text carry that offset.
    QString text = time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
    // For a zero offset the text ends in Z; for example, 12:00:00Z becomes 12:00:00+00:00.
    if (text.endsWith(QLatin1Char('Z')))
        text.replace(text.size() - 1, 1, QStringLiteral("+00:00"));
    return text;
}

QJsonObject counter(const StatusCounter &c)
{
    // The counter's five fields, with the same key names wherever a counter appears.
    return {{QStringLiteral("bytes"), c.bytes},
            {QStringLiteral("text"), c.text},
            {QStringLiteral("limitBytes"), c.limitBytes},
            {QStringLiteral("warned"), c.warned},
            {QStringLiteral("overLimit"), c.overLimit}};
}

} // namespace

QByteArray statusJson(const Status &status)
{
    QJsonArray programs;
    // The array keeps the list's order; an empty list gives an empty array.
    for (const StatusProgram &program : status.programs)
        programs.append(QJsonObject{{QStringLiteral("name"), program.name},
                                    {QStringLiteral("downloaded"), program.downloaded},
                                    {QStringLiteral("uploaded"), program.uploaded}});
    // Every key is written each time: a missing lastTransfer or forecast becomes JSON null, not a
    // missing key. The unsigned droppedPackets is cast to qint64 because QJsonValue takes no
    // unsigned 64-bit value.
    const QJsonObject object = {
        {QStringLiteral("download"), counter(status.download)},
        {QStringLiteral("upload"), counter(status.upload)},
        {QStringLiteral("loggedIn"), status.loggedIn},
        {QStringLiteral("publicAddress"), status.publicAddress},
        {QStringLiteral("periodStart"), isoTime(status.periodStart)},
        {QStringLiteral("periodEnd"), isoTime(status.periodEnd)},
        {QStringLiteral("lastTransfer"), status.lastTransfer ? isoTime(*status.lastTransfer) : QJsonValue()},
        {QStringLiteral("version"), status.version},
        {QStringLiteral("programs"), programs},
        {QStringLiteral("capture"),
         QJsonObject{{QStringLiteral("droppedPackets"), qint64(status.droppedPackets)},
                     {QStringLiteral("restarts"), status.captureRestarts},
                     {QStringLiteral("paused"), status.countingPaused}}},
        {QStringLiteral("forecast"),
         status.forecast ? QJsonValue(QJsonObject{{QStringLiteral("direction"), status.forecast->direction},
                                                  {QStringLiteral("at"), isoTime(status.forecast->at)},
                                                  {QStringLiteral("text"), status.forecast->text}})
                         : QJsonValue()},
    };
    // Compact output puts everything on one line; PrintStatus adds the newline when it prints.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
