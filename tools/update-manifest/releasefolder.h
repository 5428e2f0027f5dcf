#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Builds the manifest of a release folder, refusing whatever the updater would refuse.
struct ReleaseManifest
{
    bool ok = false;
    QByteArray json;   // the manifest, when ok
    QString error;     // why not, naming the offending file where there is one
    QStringList notes; // things worth knowing that did not stop the run
    int entryCount = 0;
    qint64 totalBytes = 0;
};

// rootText as given on the command line; dir the release folder. Symbolic links inside
// dir are not followed and not listed (each gives a note).
ReleaseManifest makeReleaseManifest(const QString &rootText, const QString &dir);
