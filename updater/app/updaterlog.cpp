#include "updaterlog.h"

#include "deploymentprofile.h"
#include "threadid.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

UpdaterLog *g_pUpdaterLog = nullptr;

namespace {

QString chooseLogFolder()
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString primary = QDir(appData).absoluteFilePath(kLogFolderName);
    if (!primary.trimmed().isEmpty() && (QFileInfo(primary).isDir() || QDir().mkpath(primary)))
        return primary;

    // Whether the fallback can be created is not checked: if it cannot, every line is lost,
    // which is the documented behaviour of a log nobody can write.
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    const QString fallback = QDir(temp).absoluteFilePath(kLogFallbackRelPath);
    QDir().mkpath(fallback);
    return fallback;
}

} // namespace

UpdaterLog::UpdaterLog()
{
    const QDir folder(chooseLogFolder());
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    m_logFilePath = folder.absoluteFilePath(QStringLiteral("vtr_%1.log").arg(today));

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

    // Binary mode with an explicit CR LF: Qt's text mode would add the CR on Windows only,
    // and the file must be byte-identical on every platform.
    QFile file(m_logFilePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;

    // The message goes in last and by itself, so "%1" inside it stays literal.
    const QString line =
        QStringLiteral("[%1] [INFO] [pid:%2 tid:%3] [updater] ")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss:zzz")))
            .arg(QCoreApplication::applicationPid())
            .arg(qulonglong(winsys::currentThreadId()), 0, 16) +
        text;
    file.write(line.toUtf8() + "\r\n");
    file.flush();
    file.close();
}
