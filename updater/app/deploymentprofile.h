#pragma once

#include <QByteArray>
#include <QString>

// Everything that ties the updater to one product, its download server and its folders.
// A build for another product changes this profile (and the build settings UPDATE_SERVER
// and UPDATE_EXTRA_CA_FILE) and nothing else.

extern const QString kOrganizationName;     // "Tessaron"
extern const QString kApplicationName;      // "Vantor", the client's name, not the updater's
extern const QString g_productName;         // display name inside user-facing texts
// The machine-wide single-instance lock of an installation is named after this and the
// installation folder.
extern const QString kInstanceLockPrefix;
extern const QString kConfigFileName;       // the client's INI file in AppLocalDataLocation
extern const QString kLanguageKey;          // key of kConfigFileName
extern const QString kDefaultLanguage;      // when the key or the file is missing
extern const QString kEnglishLanguage;      // the one value that selects English
extern const QString kEnglishTranslation;   // compiled-in resource
extern const QString kHandoffSwitch;        // given to a freshly installed updater
extern const QString kManifestUrl;          // https://<server>/vtr/app/Update.json
extern const QString kManifestSignatureUrl; // kManifestUrl + ".sig"
// In the installation folder: the "issued" of the newest signed manifest accepted there.
extern const QString kManifestRecordFileName;
extern const QString kUpdaterManifestPath;  // the updater's own manifest entry
extern const QString kUpdaterFileName;      // the updater in the installation folder
extern const QString kClientFileName;       // the client in the installation folder
extern const QString kFullInstallerUrl;     // https://<server>/download/Vantor_Setup_base.exe
extern const QString kFullInstallerFileName; // the downloaded complete installer
// Below the machine's shared data folder (ProgramData): where the complete installer is
// downloaded, each time into a new private folder of its own.
extern const QString kInstallerFolderRelPath;
extern const QString kLogFolderName;        // below AppLocalDataLocation
extern const QString kLogFallbackRelPath;   // below the temporary-files folder

// Lowest installed client version (major, minor, build, revision) that may be updated file
// by file; also the lowest version a downloaded complete installer must carry.
constexpr int kIncrementalBaseline[4] = {1, 4, 1, 0};

// The manifest request is aborted when it has not finished this long after it was sent
// (15 s; the end-to-end tests' profile shortens it).
extern const int kManifestTimeoutMs;

// How long a handed-off updater waits for its predecessor's lock.
constexpr int kHandoffLockWaitMs = 15000;

// PEM certificates trusted in addition to the system store by every HTTPS request (empty
// unless the build set UPDATE_EXTRA_CA_FILE). Verification itself is never switched off.
extern const QByteArray kExtraCaPem;

// The Ed25519 public keys (base64, ";"-separated) that must sign the manifest; empty unless
// the build set UPDATE_MANIFEST_KEYS, and then the manifest is not signed at all.
extern const QString kManifestKeys;
