#pragma once

// Set-up shared by the tests that run the updater's own code in process. Header-only: the
// test links the updater's libraries and libcurl itself.

#include "deploymentprofile.h"
#include "testcertificates.h"
#include "trustedca.h"
#include "updaterlog.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QTranslator>

#include <curl/curl.h>

namespace updatertestenv {

// The updater's names (and so its per-user folders), its English texts and its log, as its
// main() sets them up; for tests that read log lines or compare English messages.
inline bool startUpdaterLog(QTranslator &translator)
{
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setApplicationName(kApplicationName);
    if (!translator.load(kEnglishTranslation) || !QCoreApplication::installTranslator(&translator))
        return false;
    g_pUpdaterLog = new UpdaterLog;
    return true;
}

inline void stopUpdaterLog()
{
    delete g_pUpdaterLog;
    g_pUpdaterLog = nullptr;
}

// The log's lines from byte offset on that this process wrote (other processes may write the
// same file: under Wine every test's updater log is the one user's), with their line ends.
inline QString ownLogSince(qint64 offset)
{
    QFile file(g_pUpdaterLog->filePath());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return QString();
    const QString mark = QStringLiteral("[pid:%1 ").arg(QCoreApplication::applicationPid());
    QString own;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"))) {
        if (line.contains(mark))
            own += line + QStringLiteral("\r\n");
    }
    return own;
}

// The updater's requests trust the test CA, and libcurl's process-wide state is set up, as
// the program's main() does.
inline bool trustAndStartCurl(const TestCertificates &certificates, QString *error)
{
    setExtraCaPem(certificates.caPem());
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        *error = QStringLiteral("curl_global_init failed");
        return false;
    }
    return true;
}

inline void stopCurl()
{
    curl_global_cleanup();
}

} // namespace updatertestenv
