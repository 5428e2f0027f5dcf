#pragma once

#include <QByteArray>

class QSslConfiguration;

// Certificates that every HTTPS request of the updater trusts in addition to the system
// store: those of the build setting UPDATE_EXTRA_CA_FILE. Tests and tools that make their
// CA at run time replace them before any request starts. Verification of the peer and the
// host name is never switched off, whatever is set here.

QByteArray extraCaPem();
void setExtraCaPem(const QByteArray &pem);

// Adds the extra certificates (if any) to a Qt TLS configuration that already holds the
// system's CA certificates.
void addExtraCaCertificates(QSslConfiguration &configuration);
