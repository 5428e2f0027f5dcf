#pragma once

#include "heldfile.h"

#include <QString>

namespace winsys {

// A downloaded installer, held from before it is checked until it has been started, so that
// no other process can swap the file in between (see HeldFile). Read the version from and
// verify the signature of path(), then start() starts that same file:
//
//   HeldInstaller installer;
//   if (!installer.open(downloadedPath, &reason))       -> reject: installer.discard()
//   version = readFileVersion(installer.path(), ...);
//   trusted = verifyInstallerSignature(installer.path(), ...);
//   accepted:  installer.start(&reason), then scheduleDeleteAtReboot(installer.path())
//   rejected:  installer.discard()
//
// On Windows path() is the downloaded file itself; here it is a private copy beside it.
class HeldInstaller final
{
public:
    HeldInstaller() = default;
    ~HeldInstaller() = default; // ends the hold; a private copy that was not started goes, too
    HeldInstaller(const HeldInstaller &) = delete;
    HeldInstaller &operator=(const HeldInstaller &) = delete;

    // Holds the installer at `path`; false with an English reason when it cannot.
    bool open(const QString &path, QString *error = nullptr);
    // The held installer, absolute; stays set after start() and names the started file.
    QString path() const { return m_path; }

    // Starts the held installer detached, from its own folder, without arguments and with the
    // updater's own rights, then ends the hold. On failure the hold stays.
    bool start(QString *error = nullptr);

    // Ends the hold and deletes the downloaded installer (here its private copy as well); also
    // after a failed open(). false with a reason when the download could not be deleted.
    bool discard(QString *error = nullptr);
    // Ends the hold and leaves every file where it is.
    void release();

private:
    bool startHeld(QString *error);

    HeldFile m_file;
    QString m_path;
    QString m_original;
};

} // namespace winsys
