#include "startup.h"

#include "deploymentprofile.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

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
