#pragma once

#include <QString>
#include <QtGlobal>

// The "issued" of the newest signed manifest an installation has accepted, kept in a file
// of the installation folder. That folder is writable by administrators only (the updater
// runs elevated), so a user cannot lower the value to let an old manifest back in, and it
// belongs to the installation, so the updater that a self-update hands off to reads what
// its predecessor wrote.
class ManifestRecord final
{
public:
    explicit ManifestRecord(const QString &filePath) : m_path(filePath) {}

    // The recorded value; 0 when nothing was recorded yet. False when the file exists but
    // cannot be read or does not hold a value: an unreadable record must not reopen the
    // door to old manifests.
    bool read(qint64 *issued) const;
    // Replaces the record in one step, flushed to disk before it takes the file's name.
    bool write(qint64 issued) const;

private:
    QString m_path;
};
