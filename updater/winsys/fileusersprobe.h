#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace winsys {

// A process that uses a file, for the log and the user's texts.
struct RunningProgram
{
    quint32 processId = 0;
    QString name;    // what the user knows it by
    QString program; // its full path, when the system tells
    bool isClient = false;
};

// The processes that use the files of a switch, and the request to close them: the system's
// (fileusers.h), or a test's. Paths are absolute, in Qt's form.
class FileUsersProbe
{
public:
    virtual ~FileUsersProbe() = default;

    // The processes using any of `files`, those running `clientProgram` (may be empty)
    // marked. False, with the system's reason, when it cannot tell.
    virtual bool find(const QStringList &files, const QString &clientProgram,
                      QList<RunningProgram> *users, QString *error) = 0;
    // Asks them to close, politely, and returns without waiting.
    virtual bool askToClose(const QStringList &files, QString *error) = 0;

    // The system's: the Restart Manager on Windows, /proc here.
    static FileUsersProbe &system();
};

// The names of the programs, each once, in the order found: "Vantor.exe, Helper.exe".
QString programNames(const QList<RunningProgram> &programs);

// The names of the programs that hold `file` open or loaded, as programNames gives them, for a
// message about a switch it blocks. Empty when none does or the probe cannot tell.
QString programsHolding(FileUsersProbe &probe, const QString &file);

} // namespace winsys
