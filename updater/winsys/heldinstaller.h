#pragma once

#include "heldfile.h"
#include "privatefolder.h"

#include <QString>

namespace winsys {

// A downloaded installer, held from before it is checked until it has been started, so that
// no other process can swap the file in between (see HeldFile), in a folder of its own that
// only administrators can change (see PrivateFolder). Read the version from, verify the
// signature of and hash file() through the hold, then start() starts that same file:
//
//   HeldInstaller installer;
//   if (!installer.createFolder(root, subfolder, &reason))   -> nothing to download into
//   download into installer.folder()
//   if (!installer.open(downloadedPath, &reason))       -> reject: installer.discard()
//   version = readFileVersion(installer.file(), ...);
//   trusted = <the signature check>(installer.file(), ...);
//   accepted:  installer.start(&reason), then installer.scheduleDeletion()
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

    // Makes the folder to download the installer into: a new one with a random name below
    // root/subfolder (see PrivateFolder); false with an English reason when it cannot, a
    // junction or link on the way among them. Held until discard(), scheduleDeletion() or
    // release().
    bool createFolder(const QString &root, const QString &subfolder, QString *error = nullptr);
    // That folder, absolute; empty without one.
    QString folder() const;

    // Holds the installer at `path`; false with an English reason when it cannot.
    bool open(const QString &path, QString *error = nullptr);
    // The held installer, absolute; stays set after start() and names the started file.
    QString path() const { return m_path; }
    // The hold, to read the installer through.
    const HeldFile &file() const { return m_file; }

    // Starts the held installer detached, from its own folder, without arguments and with the
    // updater's own rights, then ends the hold. Before the start it makes sure that the file
    // to be started is the held one, in the folder that was made: if anything else has taken
    // the place of either, nothing is started. On failure the hold stays.
    bool start(QString *error = nullptr);
    // After start(): the started file and the folder go at the next restart of Windows (the
    // installer runs from them until then); ends the hold of the folder.
    void scheduleDeletion();

    // Ends the hold and deletes the downloaded installer (here its private copy as well) and
    // the folder; also after a failed open(). false with a reason when something could not
    // be deleted.
    bool discard(QString *error = nullptr);
    // Ends the hold and leaves every file where it is.
    void release();

private:
    PrivateFolder m_folder;
    HeldFile m_file;
    QString m_path;
    QString m_original;
};

} // namespace winsys
