#include "startup.h"

#include "deploymentprofile.h"
#include "programfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QSettings>
#include <QStandardPaths>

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

QString lockFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
        .absoluteFilePath(kLockFileName);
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
