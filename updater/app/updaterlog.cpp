#include "updaterlog.h"

#include "deploymentprofile.h"
#include "threadid.h"
#include "userlog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

UpdaterLog *g_pUpdaterLog = nullptr;

namespace {

// A log folder: the base, the user's or the system's folder, which the log takes as it is,
// and the folders below it that the log makes and checks (the last is the log's own).
struct LogPlace
{
    QString base;
    QStringList folders;

    QString path() const { return QDir(base).absoluteFilePath(folders.join(QLatin1Char('/'))); }
};

// AppLocalDataLocation is the user's data folder followed by the organisation's and the
// application's names, which start-up has set: those two folders are ours, like "Log".
LogPlace primaryPlace()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString folder = QDir::cleanPath(QDir(appData).absolutePath());
    const QString names = QCoreApplication::organizationName() + QLatin1Char('/') +
                          QCoreApplication::applicationName();
    LogPlace place;
    if (folder.endsWith(QLatin1Char('/') + names) &&
        !QCoreApplication::organizationName().isEmpty() &&
        !QCoreApplication::applicationName().isEmpty()) {
        place.base = folder.left(folder.size() - names.size() - 1);
        place.folders << QCoreApplication::organizationName()
                      << QCoreApplication::applicationName();
    } else {
        place.base = folder;
    }
    place.folders << kLogFolderName;
    return place;
}

LogPlace fallbackPlace()
{
    LogPlace place;
    place.base =
        QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).absolutePath();
    place.folders = kLogFallbackRelPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return place;
}

// The primary folder when it can be used, else the fallback. A primary folder that its checks
// refused (a link, someone else's) leaves the reason in `refusal`.
LogPlace chooseLogPlace(QString *refusal)
{
    LogPlace place = primaryPlace();
    QString reason;
    if (!place.path().trimmed().isEmpty()) {
        // The user's data folder itself is made as it always was (a fresh account may have
        // none yet); only what lies below it is the log's to make and check.
        QDir().mkpath(place.base);
        const winsys::UserLogResult result =
            winsys::prepareUserLogFolder(place.base, place.folders, &reason);
        if (result == winsys::UserLogResult::Ok)
            return place;
        if (result == winsys::UserLogResult::Refused)
            *refusal = reason;
    }

    // Whether the fallback can be created is not checked: if it cannot, every line is lost,
    // which is the documented behaviour of a log nobody can write. Only a refusal is told.
    place = fallbackPlace();
    QDir().mkpath(place.base);
    if (winsys::prepareUserLogFolder(place.base, place.folders, &reason) ==
        winsys::UserLogResult::Refused)
        qWarning("Updater log folder refused: %s", qUtf8Printable(reason));
    return place;
}

} // namespace

UpdaterLog::UpdaterLog()
{
    QString refusal;
    const LogPlace place = chooseLogPlace(&refusal);
    m_base = place.base;
    m_folders = place.folders;
    const QDir folder(place.path());
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    m_fileName = QStringLiteral("vtr_%1.log").arg(today);
    m_logFilePath = folder.absoluteFilePath(m_fileName);

    // The size is checked once, here: a long run may grow the file past the threshold.
    const QFileInfo existing(m_logFilePath);
    if (existing.exists() && existing.size() >= kRotateBytes) {
        const QDateTime now = QDateTime::currentDateTime();
        const QString archive = QStringLiteral("vtr_%1_%2_pid%3.log")
                                    .arg(now.toString(QStringLiteral("yyyy-MM-dd")),
                                         now.toString(QStringLiteral("HHmmsszzz")))
                                    .arg(QCoreApplication::applicationPid());
        QFile::rename(m_logFilePath, folder.absoluteFilePath(archive));
    }

    write(QStringLiteral("Updater processing started."));
    if (!refusal.isEmpty()) {
        qWarning("Updater log folder refused: %s", qUtf8Printable(refusal));
        write(QStringLiteral("Log folder refused, writing to the temporary folder instead: %1")
                  .arg(refusal));
    }
}

UpdaterLog::~UpdaterLog()
{
    write(QStringLiteral("Updater processing ended."));
}

void UpdaterLog::write(const QString &message)
{
    QString text = message;
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (text.size() > kMaxMessageUnits) {
        // Cut by code units, as documented: the cut may split a surrogate pair.
        text.truncate(kMaxMessageUnits);
        text += QStringLiteral("...[truncated]");
    }

    // The message goes in last and by itself, so "%1" inside it stays literal.
    const QString line =
        QStringLiteral("[%1] [INFO] [pid:%2 tid:%3] [updater] ")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss:zzz")))
            .arg(QCoreApplication::applicationPid())
            .arg(qulonglong(winsys::currentThreadId()), 0, 16) +
        text;
    // An explicit CR LF: the file must be byte-identical on every platform. The file is
    // opened for this line alone; a link or someone else's file in its place is refused.
    QString reason;
    const winsys::UserLogResult result =
        winsys::appendToUserLog(m_base, m_folders, m_fileName, line.toUtf8() + "\r\n", &reason);
    if (result == winsys::UserLogResult::Refused && !m_refusalTold) {
        m_refusalTold = true;
        qWarning("Updater log file refused: %s", qUtf8Printable(reason));
    }
}
