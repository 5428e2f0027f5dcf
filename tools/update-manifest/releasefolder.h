#pragma once

#include "manifestcheck.h"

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
    // What each choice would cross, per file and in total: the lines of a table.
    QStringList transferReport;
};

// What a manifest carries besides its files, for updaters that verify its signature.
struct ReleaseValidity
{
    qint64 issued = 0;  // seconds since 1970-01-01 UTC
    qint64 expires = 0; // the same; the manifest must be re-signed before then
    QString installer;  // the complete installer, described in "FullInstaller"; optional
};

// Patches from earlier releases: each changed file gets a patch from its version in each of
// these folders (oldest first), in each of the formats (the manifest's names for them); the
// smallest is kept when it is smaller than the file and than its compressed copy, and applied
// once with the updater's own code to prove it. With `compressed`, every file also gets a
// compressed copy, kept when it saves at least a tenth of the file, decoded once to prove it. They are written below dir,
// in kPatchFolder, which the listing of dir leaves out, and named in the entries' "Patches"
// and "Compressed".
struct PatchOptions
{
    QStringList previousReleases;
    int level = 19;
    QStringList formats = {QLatin1String(kPatchFormatZstd), QLatin1String(kPatchFormatBsdiff)};
    bool compressed = true;
};

// The folder of dir that holds the patches and compressed copies; make replaces its content.
extern const QLatin1String kPatchFolder;

// rootText as given on the command line; dir the release folder. Symbolic links inside
// dir are not followed and not listed (each gives a note).
ReleaseManifest makeReleaseManifest(const QString &rootText, const QString &dir,
                                    const ReleaseValidity &validity,
                                    const PatchOptions &patches = PatchOptions());
