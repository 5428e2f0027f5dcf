#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "taskinfo.h"

// The rules an update manifest must meet before anything is compared or downloaded. The
// updater's download manager and the release tool both go through checkManifest, so that
// a manifest the tool accepts is one the updater accepts.

// Largest Size of one entry (512 MiB) and largest sum of all sizes (8 GiB, inclusive).
constexpr qint64 kMaxFileSize = 536870912;
constexpr qint64 kMaxTotalSize = 8589934592;

// True for "/" followed by ASCII letters, digits and . _ / -, already in canonical form,
// with no empty, "." or ".." segment, and none that Windows reads as another name: none
// ending in a dot, none naming a device (CON, NUL, COM1, LPT1.txt...), and none that the
// updater uses for its own files: "/Update.switch", and a last segment ending in "_Old",
// ".~tmp", ".~resume", ".~patch", ".~zst" or ".~patched" (in any case). Applied to entry
// paths, patch paths and required paths.
bool isSafeManifestPath(const QString &path);

// Reads a manifest root: trims it, upgrades http to https (dropping an explicit port 80;
// an info trace says so), and accepts only an https URL with a host and without user information,
// query or fragment. On success *root is the fully encoded text without trailing "/".
bool acceptManifestRoot(const QString &text, QString *root, bool *upgraded = nullptr);

struct ManifestOutcome
{
    enum class Kind
    {
        Refused,     // message says why
        NothingToDo, // no entries and nothing required: already up to date
        Accepted,
    };

    Kind kind = Kind::Refused;
    QString message; // translated in "UPDATE"; Refused only
    QString root;    // see acceptManifestRoot; set once the root has passed
    bool rootUpgraded = false;
    QString destDir;       // cleaned installation folder; Accepted only
    QJsonArray selected;   // entries to compare, unchanged and in manifest order
    int entryCount = 0;    // entries that passed (all of them when Accepted)
    qint64 totalBytes = 0; // sum of their sizes
};

// Whether entries must also carry "Sha256" (64 hex digits), which downloads must then match.
// Only a build that verifies the manifest's signature asks for it; any other ignores the
// member, as it ignores every member it does not know.
enum class DigestRule
{
    Md5Only,
    Md5AndSha256,
};

enum class DestDirCheck
{
    Required, // the updater: destDir must be an existing absolute folder
    Skip,     // the release tool, when no installation is at hand
};

// Runs every check in the updater's order and stops at the first refusal. Emits the info
// trace of an http root upgrade. Reads nothing from disk; only destDir is looked at.
ManifestOutcome checkManifest(const QByteArray &json, const QString &destDir,
                              const QStringList &requiredPaths,
                              DestDirCheck destDirCheck = DestDirCheck::Required,
                              DigestRule digestRule = DigestRule::Md5Only);

// An entry may list patches, each making the file from one older version of it:
//   "Patches": [{"From": "<MD5 of the old file>", "Path": "/...", "Hash": "<MD5 of the patch>",
//                "Size": <bytes>, "Sha256": "<64 hex, signed manifests>"}]
// Updaters that know no patches ignore the member. At most this many per entry, each no
// larger than its file, no two with the same From digest and Format. (Earlier updaters refuse
// two patches from one From digest whatever their formats, so the release tool still writes
// one per From digest.)
constexpr int kMaxPatchesPerFile = 8;

// A patch may name its encoding with "Format": kPatchFormatZstd (the same as no Format, which
// is what updaters from before the member expect) or kPatchFormatBsdiff. A Format that is a
// string this updater does not know passes the checks, and the patch is never taken: a
// publisher can offer a newer format beside these without turning older updaters away.
constexpr char kPatchFormatZstd[] = "zstd";
constexpr char kPatchFormatBsdiff[] = "bsdiff-zstd";

struct PatchEntry
{
    QString from; // lower case
    bool knownFormat = true;
    TransferOffer offer; // its format when knownFormat
};

// The patches of an entry that has passed checkManifest.
QList<PatchEntry> readPatches(const QJsonObject &entry);

// An entry may also offer the whole file compressed, one zstd frame that needs no old
// version, with the same members as a patch but From:
//   "Compressed": {"Path": "/...", "Hash": "<MD5>", "Size": <bytes>, "Sha256": "<64 hex>",
//                  "Format": "zstd"}
// No larger than its file. Updaters from before the member ignore it, and a Format other
// than "zstd" is passed over like a patch's.
// The compressed file of an entry that has passed checkManifest, in *offer; false when the
// entry has none this updater can decode.
bool readCompressed(const QJsonObject &entry, TransferOffer *offer);

// True for a JSON number that is a whole 64-bit integer (1e300 and NaN are not).
bool isWholeJsonNumber(const QJsonValue &value, qint64 *number);

// The complete installer as the signed manifest describes it: the top-level member
// "FullInstaller": {"Sha256": "<64 hex>", "Size": <bytes>}.
struct InstallerDigest
{
    QByteArray sha256; // lower-case hex
    qint64 size = 0;
};

// Reads that member; false when it is absent or not in that form.
bool readInstallerDigest(const QByteArray &json, InstallerDigest *digest);

// A file as its manifest entry lists it, to check a downloaded file against again later (the
// new updater before it is started).
struct EntryDigest
{
    QByteArray md5;    // lower-case hex
    QByteArray sha256; // lower-case hex; empty when the entry carries none of that form
    qint64 size = 0;
};

// Reads the entry for `path` (letter case aside) of a manifest that has passed checkManifest;
// false when it lists no such file. A signed manifest's entries all carry their Sha256.
bool readEntryDigest(const QByteArray &json, const QString &path, EntryDigest *digest);
