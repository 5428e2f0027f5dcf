#include "startup.h"

#include "deploymentprofile.h"
#include "instancelock.h"
#include "programfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QSettings>
#include <QStandardPaths>

#include <openssl/crypto.h>

void confinePluginSearch()
{
    qunsetenv("QT_PLUGIN_PATH");
    qunsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
#if QT_CONFIG(library)
    QStringList paths;
    const QString folder = QString::fromStdWString(winsys::programFolder());
    if (!folder.isEmpty())
        paths << QDir::cleanPath(folder);
#ifndef QT_STATIC
    // A shared Qt's plugins are installed with it; a static one's are linked in. The compiled-in
    // folder of a static build names the build machine, a path any user might create.
    paths << QLibraryInfo::location(QLibraryInfo::PluginsPath);
#endif
    QCoreApplication::setLibraryPaths(paths);
#else
    // This Qt (the Windows build's) loads no library at run time: every plugin is linked in.
#endif
}

QStringList steeringEnvironmentVariables()
{
    return {
        // OpenSSL: a configuration file (whose modules name libraries to load) and the
        // folders of loadable engines and providers; certificate files and folders trusted
        // by whoever asks for OpenSSL's defaults; a log of certificate-transparency servers;
        // the processor features its own code relies on.
        QStringLiteral("OPENSSL_CONF"),
        QStringLiteral("OPENSSL_CONF_INCLUDE"),
        QStringLiteral("OPENSSL_MODULES"),
        QStringLiteral("OPENSSL_ENGINES"),
        QStringLiteral("SSL_CERT_FILE"),
        QStringLiteral("SSL_CERT_DIR"),
        QStringLiteral("CTLOG_FILE"),
        QStringLiteral("OPENSSL_ia32cap"),
        // libcurl: the file it writes every connection's TLS secrets to, its TLS back end, and
        // a program it runs for NTLM authentication.
        QStringLiteral("SSLKEYLOGFILE"),
        QStringLiteral("CURL_SSL_BACKEND"),
        QStringLiteral("CURL_NTLM_WB_FILE"),
        // Qt: plugins and libraries it loads by name (a theme, a style, input methods,
        // generic plugins, the testability library, OpenGL and Vulkan libraries). The
        // plugin folders themselves are confinePluginSearch's.
        QStringLiteral("QT_QPA_PLATFORMTHEME"),
        QStringLiteral("QT_STYLE_OVERRIDE"),
        QStringLiteral("QT_QPA_GENERIC_PLUGINS"),
        QStringLiteral("QT_IM_MODULE"),
        QStringLiteral("QT_LOAD_TESTABILITY"),
        QStringLiteral("QT_OPENGL_DLL"),
        QStringLiteral("QT_VULKAN_LIB"),
    };
}

void removeSteeringEnvironment()
{
    // qunsetenv goes through the C runtime, which on Windows also clears the process's own
    // block: OpenSSL reads the former, libcurl the latter.
    for (const QString &name : steeringEnvironmentVariables())
        qunsetenv(name.toLatin1().constData());
}

bool initOpenSslWithoutConfiguration()
{
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

QStringList programArguments(int argc, const char *const *argv)
{
    QStringList arguments;
    for (int i = 0; i < argc && argv[i]; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

bool hasHandoffSwitch(const QStringList &arguments)
{
    return arguments.contains(kHandoffSwitch, Qt::CaseSensitive);
}

bool takeInstanceLock(winsys::InstanceLock &lock, const QString &folder, bool handoff,
                      QString *refusal)
{
    unsigned long error = 0;
    const winsys::InstanceLock::Result result =
        lock.acquire(kInstanceLockPrefix.toStdWString(),
                     QDir::toNativeSeparators(folder).toStdWString(),
                     handoff ? kHandoffLockWaitMs : 0, &error);
    switch (result) {
    case winsys::InstanceLock::Result::Acquired:
        refusal->clear();
        return true;
    case winsys::InstanceLock::Result::Busy:
        *refusal = handoff ? QStringLiteral("Startup failed: timed out waiting for the previous "
                                            "updater process to exit.")
                           : QStringLiteral("Startup cancelled: another updater instance is "
                                            "already running.");
        return false;
    case winsys::InstanceLock::Result::Failed:
        break;
    }
    *refusal = QStringLiteral("Startup cancelled: the single-instance lock of %1 could not be "
                              "taken (error %2).")
                   .arg(QDir::toNativeSeparators(folder))
                   .arg(error);
    return false;
}

QString configFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .absoluteFilePath(kConfigFileName);
}

QString readLanguageSetting(const QSettings &settings)
{
    return settings.value(kLanguageKey, kDefaultLanguage).toString();
}

bool selectsEnglish(const QString &language)
{
    return language == kEnglishLanguage;
}
