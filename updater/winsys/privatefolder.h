#pragma once

#include <memory>
#include <string>

namespace winsys {

// A new folder with a random name that only the machine's administrators can change, for a
// file that an elevated program checks and then runs: what a user's own processes cannot
// write, they cannot swap between the check and the use.
//
// On Windows the folder is created with a protected security descriptor (owner Administrators;
// full control for SYSTEM and Administrators, nothing inherited, nothing for anyone else), and
// a handle to it is kept without delete sharing, so that it cannot be renamed or removed while
// it is held. Here it is made with mode 0700 and kept open; this machine's users stand in for
// Windows' unelevated ones.
//
// Either way the folder, and every folder on the way to it below `root`, must be a real
// folder: a junction, a symbolic link or any other reparse point there is refused, so that
// nothing can redirect the writes into a place of someone else's choosing.
class PrivateFolder final
{
public:
    PrivateFolder();
    ~PrivateFolder(); // ends the hold; the folder stays
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;

    // Makes the folder below root\subfolder (subfolder may be empty or hold several levels,
    // separated by '\' or '/'; missing levels are made with the same protection), named
    // `prefix` followed by random characters. `root` itself must exist (ProgramData on
    // Windows). Ends an earlier hold first. Returns 0 or the system's error code (a Win32
    // code on Windows, errno here); a reparse point on the way gives kReparsePointRefused.
    unsigned long create(const std::wstring &root, const std::wstring &subfolder,
                         const std::wstring &prefix);

    // The folder, absolute, in the platform's form; empty while nothing is held.
    const std::wstring &path() const;
    bool isHeld() const;

    // Whether the folder at path() is still the one that was made: the same folder (volume
    // and file id; device and inode here), not a reparse point. 0 or an error code
    // (kFolderChanged when something else took its place).
    unsigned long confirm() const;

    // Ends the hold and removes the folder with whatever files lie directly in it. 0 or the
    // error of the first step that failed.
    unsigned long remove();
    // Ends the hold; the folder and its files stay.
    void release();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The machine's folder for programs' shared data, where private folders of an elevated program
// belong: ProgramData on Windows (SHGetKnownFolderPath). Here, where a program has no such
// folder to write without root, the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share) stands in. Empty with the error code in `error` when there is none.
std::wstring machineDataFolder(unsigned long *error = nullptr);

// ERROR_REPARSE_POINT_ENCOUNTERED (4395) on Windows, ELOOP here.
extern const unsigned long kReparsePointRefused;
// ERROR_FILE_INVALID (1006) on Windows, ESTALE here.
extern const unsigned long kFolderChanged;

} // namespace winsys
