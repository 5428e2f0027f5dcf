/*
 * Answers which programs use given files, and asks them to close, for callers that work with Qt
 * strings and lists. Paths are turned into native wide strings on the way in, and program paths
 * get forward slashes on the way out. A status other than Ok becomes false plus an error text. The
 * functions at the end reduce a probe's answer to names for display.
 */
#include "fileusersprobe.h"

#include "desktopuser.h"
#include "fileusers.h"

#include <QDir>

#include <vector>

namespace winsys {

namespace {

std::vector<std::wstring> nativePaths(const QStringList &files)
{
    std::vector<std::wstring> paths;
    paths.reserve(std::size_t(files.size()));
    for (const QString &file : files)
        paths.push_back(QDir::toNativeSeparators(file).toStdWString());
    return paths;
}

QString describe(const FileUsersStatus &status)
{
    switch (status.kind) {
    case FileUsersStatus::Ok:
        break;
    case FileUsersStatus::Win32Error:
        return formatWin32Error(quint32(status.code));
    case FileUsersStatus::LocalError:
        return QString::fromStdWString(status.reason);
    }
    return QString();
}

class SystemFileUsers final : public FileUsersProbe
{
public:
    // Results are appended only after the status check, so a failed search leaves `users` empty.
    bool find(const QStringList &files, const QString &clientProgram, QList<RunningProgram> *users,
              QString *error) override
    {
        users->clear();
        error->clear();
        std::vector<FileUser> found;
        const std::wstring client = clientProgram.isEmpty()
                                        ? std::wstring()
                                        : QDir::toNativeSeparators(clientProgram).toStdWString();
        const FileUsersStatus status = findFileUsers(nativePaths(files), client, &found);
        if (status.kind != FileUsersStatus::Ok) {
            *error = describe(status);
            return false;
        }
        for (const FileUser &user : found) {
            RunningProgram program;
            program.processId = quint32(user.processId);
            program.name = QString::fromStdWString(user.name);
            program.program = QDir::fromNativeSeparators(QString::fromStdWString(user.program));
            program.isClient = user.isClient;
            users->append(program);
        }
        return true;
    }

    bool askToClose(const QStringList &files, QString *error) override
    {
        error->clear();
        // True means that the request reported no error, not that the programs have ended: the
        // call does not wait for them.
        const FileUsersStatus status = askFileUsersToClose(nativePaths(files));
        if (status.kind != FileUsersStatus::Ok) {
            *error = describe(status);
            return false;
        }
        return true;
    }
};

} // namespace

FileUsersProbe &FileUsersProbe::system()
{
    // Built on the first call and shared by all callers; it has no data members, so calls leave
    // nothing behind in it.
    static SystemFileUsers probe;
    return probe;
}

QString programNames(const QList<RunningProgram> &programs)
{
    QStringList names;
    for (const RunningProgram &program : programs) {
        // Several processes of one program show once: names a, b, a give "a, b".
        if (!names.contains(program.name))
            names << program.name;
    }
    return names.join(QStringLiteral(", "));
}

QString programsHolding(FileUsersProbe &probe, const QString &file)
{
    QList<RunningProgram> users;
    QString error;
    // A failed search gives the same empty string as a file that no program uses; the error text
    // goes no further.
    if (!probe.find({file}, QString(), &users, &error))
        return QString();
    return programNames(users);
}

} // namespace winsys
