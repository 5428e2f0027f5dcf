#include "trustedca.h"

#include "deploymentprofile.h"

#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace {

QMutex g_mutex;
// Not initialised from kExtraCaPem here: the order of static initialisation across files
// is unspecified.
bool g_replaced = false;
QByteArray g_pem;

} // namespace

QByteArray extraCaPem()
{
    QMutexLocker locker(&g_mutex);
    return g_replaced ? g_pem : kExtraCaPem;
}

void setExtraCaPem(const QByteArray &pem)
{
    QMutexLocker locker(&g_mutex);
    g_replaced = true;
    g_pem = pem;
}

void addExtraCaCertificates(QSslConfiguration &configuration)
{
    const QByteArray pem = extraCaPem();
    if (!pem.isEmpty())
        configuration.addCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
}
