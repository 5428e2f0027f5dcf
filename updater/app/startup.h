#pragma once

#include <QString>
#include <QStringList>

// Pieces of start-up that main() puts together, kept here so that they can be tested
// without starting a whole updater.

// Before the application object exists: Qt looks for plugins, the platform plugin included,
// only in the program's own folder (and, with a shared Qt, in the folder it was installed
// with), never in a folder named by the environment. The updater runs elevated, and a user
// could write to such a folder.
void confinePluginSearch();

// The program's command line as main() received it, its name first.
QStringList programArguments(int argc, const char *const *argv);

// True when the exact, case-sensitive hand-off switch is among the arguments.
bool hasHandoffSwitch(const QStringList &arguments);

// The single-instance lock file in the temporary-files folder.
QString lockFilePath();

// The client's configuration file in the per-user application-data folder.
QString configFilePath();

class QSettings;

// The Language value of the configuration, or the default when file or key is missing.
QString readLanguageSetting(const QSettings &settings);

// Only the exact value "en" selects English; case and region suffixes do not count.
bool selectsEnglish(const QString &language);
