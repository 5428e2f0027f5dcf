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

// The environment variables that would let whoever starts the elevated updater choose what
// its libraries (OpenSSL, libcurl, Qt) load or run, which certificates they trust, or where
// they write TLS secrets. The README's table of every variable the program reads says why the
// others may stay (the proxy variables among them: they are how a user names a proxy).
QStringList steeringEnvironmentVariables();

// Removes those variables from the process before any library reads them; the processes the
// updater starts inherit their absence.
void removeSteeringEnvironment();

// Initialises OpenSSL before libcurl or Qt can, without its configuration file: that file,
// found at a folder compiled into the library or named by the environment, may name a
// library for OpenSSL to load. No later initialisation reads one. False if OpenSSL could
// not be initialised (its users then fail on their own).
bool initOpenSslWithoutConfiguration();

// The program's command line as main() received it, its name first.
QStringList programArguments(int argc, const char *const *argv);

// True when the exact, case-sensitive hand-off switch is among the arguments.
bool hasHandoffSwitch(const QStringList &arguments);

namespace winsys {
class InstanceLock;
}

// Takes the machine-wide single-instance lock of the installation in `folder`: at once, or
// for a handed-off updater after waiting for its predecessor to let go. False with the log
// line that says why when it is not taken.
bool takeInstanceLock(winsys::InstanceLock &lock, const QString &folder, bool handoff,
                      QString *refusal);

// The client's configuration file in the per-user application-data folder.
QString configFilePath();

class QSettings;

// The Language value of the configuration, or the default when file or key is missing.
QString readLanguageSetting(const QSettings &settings);

// Only the exact value "en" selects English; case and region suffixes do not count.
bool selectsEnglish(const QString &language);
