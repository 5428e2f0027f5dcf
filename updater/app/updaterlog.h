#pragma once

#include <QString>
#include <QStringList>

// The updater's daily diagnostic log: one UTF-8 line per event, CR LF line ends, no BOM,
// in AppLocalDataLocation/Log (falling back to the temporary folder). The file is opened
// and closed for every line, so other updater processes may append between our lines;
// a line that cannot be written is lost silently.
//
// The updater runs elevated, and the user's unelevated programs can reach its folders: the
// log's folders and file are made and checked as winsys/userlog.h does (no links, owned by
// the user, SYSTEM or the administrators). A refused primary folder sends the log to the
// fallback, which says why; a refused file loses its lines, told once to Qt's warning output.
//
// Not thread-safe: every writer is on the GUI thread.
class UpdaterLog final
{
public:
    // Needs the application object with its organisation and application names set.
    // Archives an oversized file of the same day and writes the start line.
    UpdaterLog();
    // Writes the end line.
    ~UpdaterLog();

    UpdaterLog(const UpdaterLog &) = delete;
    UpdaterLog &operator=(const UpdaterLog &) = delete;

    void write(const QString &message);

    QString filePath() const { return m_logFilePath; }

    // Size at which the day's file is archived at start-up (10 MiB).
    static constexpr qint64 kRotateBytes = 10485760;
    // Longest message written whole, in UTF-16 code units.
    static constexpr int kMaxMessageUnits = 8192;

private:
    QString m_logFilePath;
    // Where m_logFilePath lies, as the checks take it: base, folders below it, file name.
    QString m_base;
    QStringList m_folders;
    QString m_fileName;
    bool m_refusalTold = false;
};

// The single log of the process; null before start-up creates it and after shutdown.
extern UpdaterLog *g_pUpdaterLog;

// Writes through g_pUpdaterLog, skipping the call while there is no log.
inline void writeUpdaterLog(const QString &message)
{
    if (g_pUpdaterLog)
        g_pUpdaterLog->write(message);
}
