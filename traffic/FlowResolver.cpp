#include "traffic/FlowResolver.h"

// Names nothing yet: every announced flow is answered as unknown.
QString FlowResolver::systemName()
{
    return QStringLiteral("System");
}

QString FlowResolver::unknownName()
{
    return QStringLiteral("Unbekannt");
}

FlowResolver::FlowResolver(QObject *parent) : QObject(parent) {}

FlowResolver::~FlowResolver() = default;

void FlowResolver::announce(const FlowKey &key)
{
    QMetaObject::invokeMethod(
        this, [this, key] { emit resolved(key, unknownName()); }, Qt::QueuedConnection);
}
