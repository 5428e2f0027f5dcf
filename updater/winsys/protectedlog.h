#pragma once

#include <string>
#include <vector>

namespace winsys {

// A log file that an elevated program appends to in a folder that others can reach: the
// machine's common application data, or the user's own folders, where the user's unelevated
// programs write too. Whoever gets there first could make the log's folder a junction, or its
// file a link, and have the elevated program write (or create a file) where they choose. So
// each folder on the way below the base is opened as itself, never through a link, held open
// while the next is opened, and checked: no link, and where its path says it is. The log's
// own folder and its file must moreover belong to a trusted owner; when this program makes
// them, they get a protected security descriptor that inherits nothing from above (mode 0700
// and 0600 here). Something that fails the checks is refused: the line is not written, and
// the program goes on without it.
//
// Paths are in the platform's form (backslashes on Windows); failures carry an English reason.

// Whom the log's folder and file may belong to, and who gets access to what is made. The
// system itself (SYSTEM, and the owner of the system's own folder: TrustedInstaller on
// Windows, the prefix's one account under Wine; root here) is always among them.
enum class LogAccess
{
    // The administrators: a machine-wide log of an elevated program. The folder and file are
    // made with Administrators as owner.
    Administrators,
    // The administrators and the user the program runs as: a log in the user's own folders.
    AdministratorsAndUser,
};

enum class LogFolderCreation
{
    CreateMissing,
    ExistingOnly,
};

struct LogLocation
{
    // Taken as it is, links and all: the system's or the user's folder, which this program
    // neither makes nor judges. Empty: the current folder.
    std::wstring base;
    // The folders below the base, outermost first; the last is the log's own. The others
    // are made as plain folders (the product's folders, which others may use too).
    std::vector<std::wstring> folders;
    std::wstring fileName;
};

struct LogStatus
{
    enum Kind
    {
        Ok,
        // A check said no: a link, a hard link, a foreign owner, a path leading elsewhere.
        Refused,
        // The system said no: missing, not creatable, in use, a file where a folder belongs.
        Failed,
    };
    Kind kind = Ok;
    // The system's error code when it had one (GetLastError, errno), else 0.
    unsigned long code = 0;
    std::wstring reason;
};

// Opens (with CreateMissing: makes) the log's folders and checks them; Ok when the log's own
// folder can be written to.
LogStatus prepareLogFolder(const LogLocation &location, LogAccess access,
                           LogFolderCreation creation);

// Appends `bytes` to the log file in one write, after the checks of prepareLogFolder, making
// the file when it is missing and checking it like its folder (and that it has one name only).
LogStatus appendToLog(const LogLocation &location, LogAccess access, LogFolderCreation creation,
                      const std::string &bytes);

} // namespace winsys
