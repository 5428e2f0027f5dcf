#pragma once

#include <QByteArray>

class QNetworkRequest;
class QSslConfiguration;
class QUrl;

// Certificates that every HTTPS request of the updater trusts in addition to the system
// store: those of the build setting UPDATE_EXTRA_CA_FILE. Tests and tools that make their
// CA at run time replace them before any request starts. Verification of the peer and the
// host name is never switched off, whatever is set here.

QByteArray extraCaPem();
void setExtraCaPem(const QByteArray &pem);

// Adds the extra certificates (if any) to a Qt TLS configuration that already holds the
// system's CA certificates.
void addExtraCaCertificates(QSslConfiguration &configuration);

// Both HTTPS fetches of Qt's network access (the manifest and the complete installer) are
// made the same way:

// An address the updater may fetch from: valid, https, with a host and no user part.
bool isAcceptableHttpsUrl(const QUrl &url);

// A GET request for `url` past every cache, trusting the system's CA certificates and the
// extra ones, and nothing Qt would look for in folders of its own.
QNetworkRequest uncachedHttpsRequest(const QUrl &url);
