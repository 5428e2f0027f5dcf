#include "manifestkeys.h"

#include "deploymentprofile.h"

#include <QMutex>
#include <QStringList>

namespace {

QMutex g_mutex;
// Not initialised from kManifestKeys here: the order of static initialisation across files
// is unspecified.
bool g_replaced = false;
QList<QByteArray> g_keys;

} // namespace

QList<QByteArray> manifestKeys()
{
    QMutexLocker locker(&g_mutex);
    if (g_replaced)
        return g_keys;
    // CMake has checked every key when it configured the build.
    QList<QByteArray> keys;
    const QStringList items = kManifestKeys.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &item : items)
        keys.append(QByteArray::fromBase64(item.trimmed().toLatin1()));
    return keys;
}

void setManifestKeys(const QList<QByteArray> &rawKeys)
{
    QMutexLocker locker(&g_mutex);
    g_replaced = true;
    g_keys = rawKeys;
}
