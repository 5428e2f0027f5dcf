#include "trustedca.h"

#include "deploymentprofile.h"

#include <QMutex>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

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
    if (pem.isEmpty())
        return;
    // Qt's default configuration fetches the system's certificates on demand, but only while
    // its list is left alone; adding to the list ends that. So the system's go in first.
    if (configuration.caCertificates().isEmpty())
        configuration.setCaCertificates(QSslConfiguration::systemCaCertificates());
    configuration.addCaCertificates(QSslCertificate::fromData(pem, QSsl::Pem));
}

bool isAcceptableHttpsUrl(const QUrl &url)
{
    return url.isValid() &&
           url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !url.host(QUrl::FullyDecoded).isEmpty() && url.userInfo().isEmpty();
}

QNetworkRequest uncachedHttpsRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Always a list of its own, the system's read afresh (and the build's extra ones): left
    // alone, Qt's OpenSSL back end also looks for CA certificates in Unix folders
    // (/etc/ssl/certs and others), which Windows reads against the current drive, where any
    // user may create them. Verification stays as it is.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates());
    addExtraCaCertificates(tls);
    request.setSslConfiguration(tls);
    return request;
}
