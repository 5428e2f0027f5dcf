#pragma once

#include "testcertificates.h"
#include "testhttpsserver.h"

#include <QObject>
#include <QString>
#include <QTemporaryDir>

// The base of the tests that run against an HTTPS server of their own: a temporary folder,
// test certificates made in it, and the server, started with its trusted certificate.
class HttpsTest : public QObject
{
protected:
    // caPem and caKey: a CA made before (the one compiled into a test profile) signs the
    // certificates; port 0: any free one.
    bool startHttps(QString *error, const QString &caPem = {}, const QString &caKey = {},
                    quint16 port = 0)
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no temporary folder: %1").arg(m_dir.errorString());
            return false;
        }
        return m_certificates.create(m_dir.filePath(QStringLiteral("certs")), error, caPem,
                                     caKey) &&
               m_server.start(m_certificates, TestCertificates::Server::Trusted, error, port);
    }

    QTemporaryDir m_dir;
    TestCertificates m_certificates;
    TestHttpsServer m_server;
};
