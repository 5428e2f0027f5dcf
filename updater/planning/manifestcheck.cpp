#include "manifestcheck.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace {

// Anchored with \A and \z rather than ^ and $: "$" also matches before a final line
// break, which would let "/a.dll\n" or a hash with a trailing newline through.
const QRegularExpression &pathPattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression re(
            QRegularExpression::anchoredPattern(QStringLiteral("/[A-Za-z0-9._/-]+")));
        re.optimize();
        return re;
    }();
    return pattern;
}

const QRegularExpression &hashPattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression re(
            QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{32}")));
        re.optimize();
        return re;
    }();
    return pattern;
}

const QRegularExpression &sha256Pattern()
{
    static const QRegularExpression pattern = [] {
        QRegularExpression re(
            QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f]{64}")));
        re.optimize();
        return re;
    }();
    return pattern;
}

ManifestOutcome refuse(ManifestOutcome outcome, const QString &message)
{
    outcome.kind = ManifestOutcome::Kind::Refused;
    outcome.message = message;
    outcome.selected = QJsonArray();
    return outcome;
}

QString invalidEntryMessage(const QString &path)
{
    return QCoreApplication::translate("UPDATE", "更新清单中的文件项无效：%1").arg(path);
}

} // namespace

// The range is checked on the double first: converting 1e300 (or NaN) to an integer is
// undefined behaviour, not a large number.
bool isWholeJsonNumber(const QJsonValue &value, qint64 *number)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // -2^63 and 2^63 are exact doubles; the comparison is false for NaN as well.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return false;
    const qint64 n = static_cast<qint64>(d);
    if (static_cast<double>(n) != d)
        return false;
    *number = n;
    return true;
}

bool readInstallerDigest(const QByteArray &json, InstallerDigest *digest)
{
    const QJsonObject member =
        QJsonDocument::fromJson(json).object().value(QLatin1String("FullInstaller")).toObject();
    const QString sha256 = member.value(QLatin1String("Sha256")).toString();
    qint64 size = 0;
    if (!sha256Pattern().match(sha256).hasMatch() ||
        !isWholeJsonNumber(member.value(QLatin1String("Size")), &size) || size < 1)
        return false;
    digest->sha256 = sha256.toLower().toLatin1();
    digest->size = size;
    return true;
}

bool readEntryDigest(const QByteArray &json, const QString &path, EntryDigest *digest)
{
    const QJsonArray files =
        QJsonDocument::fromJson(json).object().value(QLatin1String("files")).toArray();
    for (const QJsonValue &element : files) {
        const QJsonObject entry = element.toObject();
        if (entry.value(QLatin1String("Path")).toString().compare(path, Qt::CaseInsensitive) != 0)
            continue;
        const QString md5 = entry.value(QLatin1String("Hash")).toString();
        const QString sha256 = entry.value(QLatin1String("Sha256")).toString();
        qint64 size = 0;
        if (!hashPattern().match(md5).hasMatch() ||
            !isWholeJsonNumber(entry.value(QLatin1String("Size")), &size))
            return false;
        digest->md5 = md5.toLower().toLatin1();
        // Without keys a Sha256 member is not checked for its form, and one of another form
        // is no digest to compare with.
        digest->sha256 =
            sha256Pattern().match(sha256).hasMatch() ? sha256.toLower().toLatin1() : QByteArray();
        digest->size = size;
        return true;
    }
    return false;
}

namespace {

// One object that makes a file of `size` bytes with fewer: a patch or the compressed file.
bool offerIsValid(const QJsonValue &element, qint64 size, DigestRule digestRule)
{
    const QJsonObject offer = element.toObject();
    qint64 offerSize = 0;
    return element.isObject() && isSafeManifestPath(offer.value(QLatin1String("Path")).toString()) &&
           hashPattern().match(offer.value(QLatin1String("Hash")).toString()).hasMatch() &&
           isWholeJsonNumber(offer.value(QLatin1String("Size")), &offerSize) && offerSize >= 1 &&
           offerSize <= size &&
           (offer.value(QLatin1String("Format")).isUndefined() ||
            offer.value(QLatin1String("Format")).isString()) &&
           (digestRule == DigestRule::Md5Only ||
            sha256Pattern().match(offer.value(QLatin1String("Sha256")).toString()).hasMatch());
}

// The "Patches" member of an entry of `size` bytes: absent, or as manifestcheck.h describes.
bool patchesAreValid(const QJsonObject &entry, qint64 size, DigestRule digestRule)
{
    const QJsonValue member = entry.value(QLatin1String("Patches"));
    if (member.isUndefined())
        return true;
    if (!member.isArray() || member.toArray().size() > kMaxPatchesPerFile)
        return false;
    QSet<QString> sources;
    for (const QJsonValue &element : member.toArray()) {
        const QJsonObject patch = element.toObject();
        const QString from = patch.value(QLatin1String("From")).toString();
        const QString source = from.toLower() + QLatin1Char(' ') +
                               patch.value(QLatin1String("Format")).toString(QLatin1String(kPatchFormatZstd));
        if (!offerIsValid(element, size, digestRule) || !hashPattern().match(from).hasMatch() ||
            sources.contains(source))
            return false;
        sources.insert(source);
    }
    return true;
}

// The "Compressed" member of an entry of `size` bytes: absent, or as manifestcheck.h describes.
bool compressedIsValid(const QJsonObject &entry, qint64 size, DigestRule digestRule)
{
    const QJsonValue member = entry.value(QLatin1String("Compressed"));
    return member.isUndefined() || offerIsValid(member, size, digestRule);
}

TransferOffer readOffer(const QJsonObject &object, TransferOffer::Kind kind, bool *known)
{
    TransferOffer offer;
    offer.kind = kind;
    offer.path = object.value(QLatin1String("Path")).toString();
    offer.hash = object.value(QLatin1String("Hash")).toString();
    offer.sha256 = object.value(QLatin1String("Sha256")).toString();
    isWholeJsonNumber(object.value(QLatin1String("Size")), &offer.size);
    const QJsonValue format = object.value(QLatin1String("Format"));
    *known = format.isUndefined() || format.toString() == QLatin1String(kPatchFormatZstd);
    if (kind == TransferOffer::Patch && format.toString() == QLatin1String(kPatchFormatBsdiff)) {
        offer.format = PatchFormat::Bsdiff;
        *known = true;
    }
    return offer;
}

} // namespace

QList<PatchEntry> readPatches(const QJsonObject &entry)
{
    QList<PatchEntry> patches;
    for (const QJsonValue &element : entry.value(QLatin1String("Patches")).toArray()) {
        const QJsonObject object = element.toObject();
        PatchEntry patch;
        patch.from = object.value(QLatin1String("From")).toString().toLower();
        patch.offer = readOffer(object, TransferOffer::Patch, &patch.knownFormat);
        patches.append(patch);
    }
    return patches;
}

bool readCompressed(const QJsonObject &entry, TransferOffer *offer)
{
    const QJsonValue member = entry.value(QLatin1String("Compressed"));
    bool known = false;
    if (member.isObject())
        *offer = readOffer(member.toObject(), TransferOffer::Compressed, &known);
    return known;
}

namespace {

// Windows opens a device, not a file, for these names: in any case, in any folder, and with
// any extension, since only the part before the first dot counts ("con.d", "nul.tar.gz").
// COM0 and LPT0 are no ports, but Windows' own naming rules reserve them with the others.
// CONIN$, CONOUT$ and the superscript-digit ports cannot pass the path pattern ("$" and
// non-ASCII); they are named here so that this check does not lean on it.
bool isWindowsDeviceName(const QString &segment)
{
    const QString stem = segment.section(QLatin1Char('.'), 0, 0).toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") ||
        stem == QLatin1String("AUX") || stem == QLatin1String("NUL") ||
        stem == QLatin1String("CONIN$") || stem == QLatin1String("CONOUT$"))
        return true;
    if (stem.size() != 4 ||
        !(stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar digit = stem.at(3);
    return (digit >= QLatin1Char('0') && digit <= QLatin1Char('9')) || digit == QChar(0x00B9) ||
           digit == QChar(0x00B2) || digit == QChar(0x00B3);
}

} // namespace

namespace {

// Names the updater gives its own files in the installation folder: the switch's journal,
// the old files a switch moves aside, a transfer's partial file, record, patch and
// compressed copy. An entry of such a name would be overwritten or deleted as one of them,
// or would lead the switch and its recovery to take it for one. Windows compares names
// without case, and so does this.
bool isUpdatersOwnName(const QString &path)
{
    if (path.compare(QLatin1String("/Update.switch"), Qt::CaseInsensitive) == 0)
        return true;
    static const QLatin1String suffixes[] = {QLatin1String("_Old"),     QLatin1String(".~tmp"),
                                             QLatin1String(".~resume"), QLatin1String(".~patch"),
                                             QLatin1String(".~zst"),    QLatin1String(".~patched")};
    for (const QLatin1String &suffix : suffixes) {
        if (path.endsWith(suffix, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

bool isSafeManifestPath(const QString &path)
{
    if (!pathPattern().match(path).hasMatch())
        return false;
    if (isUpdatersOwnName(path))
        return false;
    if (path.contains(QLatin1String("//")))
        return false;
    if (QDir::cleanPath(path) != path)
        return false;
    const QStringList segments = path.mid(1).split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
        // Windows drops a name's trailing dots (and spaces, which the pattern keeps out), so
        // "Update.exe." would be a second entry for Update.exe: the full pass could replace
        // the updater behind the back of its own pass.
        if (segment.endsWith(QLatin1Char('.')))
            return false;
        if (isWindowsDeviceName(segment))
            return false;
    }
    return true;
}

bool acceptManifestRoot(const QString &text, QString *root, bool *upgraded)
{
    if (upgraded)
        *upgraded = false;
    QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (url.isValid() && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
        url.setScheme(QStringLiteral("https"));
        if (url.port() == 80)
            url.setPort(-1);
        if (upgraded)
            *upgraded = true;
        qInfo().noquote() << "更新清单 root 已从 HTTP 自动提升为 HTTPS:" << url.toString();
    }

    // A "?" or "#" with nothing after it still counts: the entry paths appended to such a
    // root would land in the query or the fragment instead of the path.
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
        url.host(QUrl::FullyDecoded).isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return false;

    QString accepted = url.toString(QUrl::FullyEncoded);
    while (accepted.endsWith(QLatin1Char('/')))
        accepted.chop(1);
    *root = accepted;
    return true;
}

ManifestOutcome checkManifest(const QByteArray &json, const QString &destDir,
                              const QStringList &requiredPaths, DestDirCheck destDirCheck,
                              DigestRule digestRule)
{
    ManifestOutcome outcome;

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(outcome, QCoreApplication::translate("UPDATE", "JSON 解析失败: %1")
                                   .arg(parseError.errorString()));

    const QJsonObject top = document.object();
    const QJsonValue rootValue = top.value(QLatin1String("root"));
    const QJsonValue filesValue = top.value(QLatin1String("files"));
    if (!rootValue.isString() || !filesValue.isArray())
        return refuse(outcome,
                      QCoreApplication::translate("UPDATE", "更新清单缺少 root 或 files。"));

    if (!acceptManifestRoot(rootValue.toString(), &outcome.root, &outcome.rootUpgraded))
        return refuse(
            outcome, QCoreApplication::translate("UPDATE", "更新文件根地址无效，必须使用 HTTPS。"));

    const QJsonArray files = filesValue.toArray();
    if (files.isEmpty()) {
        if (requiredPaths.isEmpty()) {
            outcome.kind = ManifestOutcome::Kind::NothingToDo;
            return outcome;
        }
        return refuse(outcome,
                      QCoreApplication::translate("UPDATE", "更新清单缺少指定的升级程序文件。"));
    }

    QSet<QString> seen;
    seen.reserve(files.size());
    for (const QJsonValue &element : files) {
        if (!element.isObject())
            return refuse(outcome,
                          QCoreApplication::translate("UPDATE", "更新清单包含无效文件项。"));
        const QJsonObject entry = element.toObject();
        const QString path = entry.value(QLatin1String("Path")).toString();
        const QString hash = entry.value(QLatin1String("Hash")).toString();
        const QString lowerPath = path.toLower();
        qint64 size = 0;
        if (!isSafeManifestPath(path) || seen.contains(lowerPath) ||
            !hashPattern().match(hash).hasMatch() ||
            !isWholeJsonNumber(entry.value(QLatin1String("Size")), &size) || size < 1 ||
            size > kMaxFileSize ||
            (digestRule == DigestRule::Md5AndSha256 &&
             !sha256Pattern().match(entry.value(QLatin1String("Sha256")).toString()).hasMatch()))
            return refuse(outcome, invalidEntryMessage(path));
        if (!patchesAreValid(entry, size, digestRule))
            return refuse(
                outcome,
                QCoreApplication::translate("UPDATE", "更新清单中的补丁项无效：%1").arg(path));
        if (!compressedIsValid(entry, size, digestRule))
            return refuse(
                outcome,
                QCoreApplication::translate("UPDATE", "更新清单中的压缩文件项无效：%1").arg(path));
        // Written as a subtraction so that the sum itself can never overflow.
        if (outcome.totalBytes > kMaxTotalSize - size)
            return refuse(outcome,
                          QCoreApplication::translate("UPDATE", "更新清单声明的文件总量过大。"));
        seen.insert(lowerPath);
        outcome.totalBytes += size;
        ++outcome.entryCount;
    }

    // Only after every entry: a broken manifest is the more useful report.
    if (destDirCheck == DestDirCheck::Required) {
        const QString cleaned = QDir::cleanPath(destDir);
        if (QDir::isRelativePath(cleaned) || !QFileInfo(cleaned).isDir())
            return refuse(outcome, QCoreApplication::translate("UPDATE", "更新目标目录无效。"));
        outcome.destDir = cleaned;
    }

    if (requiredPaths.isEmpty()) {
        outcome.selected = files;
    } else {
        QSet<QString> required;
        for (const QString &path : requiredPaths) {
            if (!isSafeManifestPath(path))
                return refuse(outcome, invalidEntryMessage(path));
            required.insert(path.toLower());
        }
        for (const QJsonValue &element : files) {
            const QString path = element.toObject().value(QLatin1String("Path")).toString();
            if (required.contains(path.toLower()))
                outcome.selected.append(element);
        }
        // Entry paths are unique by lower case, so each required path matches at most one.
        if (outcome.selected.size() != required.size())
            return refuse(
                outcome, QCoreApplication::translate("UPDATE", "更新清单缺少指定的升级程序文件。"));
    }

    outcome.kind = ManifestOutcome::Kind::Accepted;
    return outcome;
}
