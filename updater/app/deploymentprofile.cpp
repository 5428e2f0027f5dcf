/*
 * Defines the names, addresses and paths the updater's other code reads, some fixed here and some
 * joined from build settings. The header's extern declarations must come first: a namespace-scope
 * const without one is private to its file, and other files would not link.
 */
#include "deploymentprofile.h"

#include "buildsettings.h"

const QString kOrganizationName = QStringLiteral("Tessaron");
const QString kApplicationName = QStringLiteral("Vantor");
const QString g_productName = QStringLiteral("Vantor");
const QString kInstanceLockPrefix = QStringLiteral("Tessaron-Vantor-Updater");
const QString kConfigFileName = QStringLiteral("config.ini");
const QString kLanguageKey = QStringLiteral("Language");
const QString kDefaultLanguage = QStringLiteral("zh");
const QString kEnglishLanguage = QStringLiteral("en");
const QString kEnglishTranslation = QStringLiteral(":/en.qm");
const QString kHandoffSwitch = QStringLiteral("--self-update-handoff");
// Adjacent literals are joined at compile time, so the macro must itself be a string literal, with
// neither scheme nor trailing slash.
const QString kManifestUrl = QStringLiteral("https://" VANTOR_UPDATE_SERVER "/vtr/app/Update.json");
const QString kManifestSignatureUrl =
    QStringLiteral("https://" VANTOR_UPDATE_SERVER "/vtr/app/Update.json.sig");
const QString kManifestRecordFileName = QStringLiteral("Update.json.issued");
const QString kUpdaterManifestPath = QStringLiteral("/update.exe");
const QString kUpdaterFileName = QStringLiteral("Update.exe");
const QString kClientFileName = QStringLiteral("Vantor.exe");
const QString kFullInstallerUrl =
    QStringLiteral("https://" VANTOR_UPDATE_SERVER "/download/Vantor_Setup_base.exe");
const QString kFullInstallerFileName = QStringLiteral("Vantor_Setup.exe");
const QString kInstallerFolderRelPath = QStringLiteral("Tessaron/Vantor");
const int kManifestTimeoutMs = VANTOR_MANIFEST_TIMEOUT_MS;
const QString kLogFolderName = QStringLiteral("Log");
const QString kLogFallbackRelPath = QStringLiteral("Tessaron/Vantor/Log");

// sizeof counts the closing NUL, hence the minus one; this holds only while kBuildExtraCaPem is an
// array, not a pointer.
const QByteArray kExtraCaPem(kBuildExtraCaPem, int(sizeof kBuildExtraCaPem) - 1);
const QString kManifestKeys = QStringLiteral(VANTOR_MANIFEST_KEYS);
