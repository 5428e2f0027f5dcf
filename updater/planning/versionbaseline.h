#pragma once

#include <QString>

// Incremental updates are offered only to an installed client at or above a baseline; an older
// client, or one whose version cannot be read, is brought up to date by the complete installer
// instead. Versions are texts of four numbers 0..65535, for example "1.4.1.0". Reasons are
// English texts for the log. The baseline is the deployment profile's; the caller hands it in.

struct InstalledVersionCheck
{
    bool allowed = false; // the client may be updated file by file
    QString version;      // as read from the executable; empty when unreadable
    QString error;        // empty when allowed, otherwise the reason
};

// True when `text` is version text (blanks at both ends allowed); fills `parts` then.
bool parseVersionQuad(const QString &text, int (&parts)[4]);

// Major, minor, build and revision.
using VersionBaseline = int[4];

// True when `version` parses and is equal to or newer than `baseline`.
bool isAtLeastIncrementalBaseline(const QString &version, const VersionBaseline &baseline);

InstalledVersionCheck checkInstalledClientVersion(const QString &exePath,
                                                  const VersionBaseline &baseline);
