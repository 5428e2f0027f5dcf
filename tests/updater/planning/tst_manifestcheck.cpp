/*
 * Feeds hand-built manifests to checkManifest and compares the outcome: its kind, message, root,
 * selected entries and total size. Small builders at the top produce raw JSON, the _data methods
 * combine them into rows, and QtTest runs the method of the same name once for each row. Several
 * rows break two rules at once, which fixes the order of the checks through the message that wins.
 * Path rules are tested directly through isSafeManifestPath, without a manifest around them.
 * initTestCase prepares the shared translator and temporary folder, which the later tests only
 * read.
 */
#include "deploymentprofile.h"
#include "manifestcheck.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

namespace {

// 32 hex digits in both letter cases, so each entry built with the default hash also shows that
// either case is accepted.
const QByteArray kHash = "0123456789abcdef0123456789ABCDEF";

// Adds the quotes and escapes nothing. A row that wants a control character in the JSON string has
// to write the JSON escape itself, as "\\n" in C++, and a quote in the text would end the string
// early.
QByteArray str(const QByteArray &text)
{
    return '"' + text + '"';
}

// One entry; each argument is raw JSON, so that a row can put any type in any field.
QByteArray entry(const QByteArray &path, const QByteArray &size = "1",
                 const QByteArray &hash = str(kHash))
{
    // The default size and hash are valid, so a row that passes one bad field breaks just that
    // rule. The object ends in its closing brace without white space, which checkMemberOfA relies
    // on to insert further members.
    return "{\"Path\":" + path + ",\"Hash\":" + hash + ",\"Size\":" + size + "}";
}

// Joins the entries with commas and leaves the list empty for no entries. Nothing is checked here:
// an element may be a bare number or string, which the rows for wrong elements use.
QByteArray manifest(const QList<QByteArray> &entries,
                    const QByteArray &root = str("https://server/app"))
{
    QByteArray files;
    for (const QByteArray &e : entries)
        files += (files.isEmpty() ? "" : ",") + e;
    return "{\"root\":" + root + ",\"files\":[" + files + "]}";
}

// Entries /f0, /f1 and so on, each of 536870912 bytes (512 MiB), the largest size one entry may
// have. Sixteen of them add up to 8589934592 bytes, exactly the 8 GiB limit. The numbered names
// keep the duplicate check from refusing them first.
QList<QByteArray> maxSizedEntries(int count)
{
    QList<QByteArray> entries;
    for (int i = 0; i < count; ++i)
        entries << entry(str("/f" + QByteArray::number(i)), "536870912");
    return entries;
}

// Keeps the order of the outcome, so comparing the lists checks the order of the selection as well
// as its content.
QStringList selectedPaths(const ManifestOutcome &outcome)
{
    QStringList paths;
    for (const QJsonValue &value : outcome.selected)
        paths << value.toObject().value("Path").toString();
    return paths;
}

} // namespace

// Messages are compared in English: that also proves each has its translation.
class TestManifestCheck : public QObject
{
    Q_OBJECT

private:
    // QCoreApplication keeps a pointer to an installed translator and does not own it, so it has
    // to live as long as the tests do.
    QTranslator m_translator;
    QTemporaryDir m_dir;

    QString installDir() const { return m_dir.filePath("install"); }

    // Rows name folders symbolically; they only exist once the test runs.
    QString resolveDest(const QString &dest) const
    {
        // The result for "<install>" and for "<install>/" differs only in the slash; the accepted
        // rows expect the same destDir from both.
        if (dest == "<install>")
            return installDir();
        if (dest == "<install>/")
            return installDir() + "/";
        // Nothing creates this folder, so it stands for an installation that does not exist.
        if (dest == "<missing>")
            return m_dir.filePath("missing");
        if (dest == "<file>")
            return m_dir.filePath("plain-file");
        // Anything else goes through as written, which is how the rows for an empty and a relative
        // folder reach the check unchanged.
        return dest;
    }

    // An entry /a of 100 bytes with the member, after a sound entry so that the check is
    // seen to go past a good one; a refusal must name /a.
    void checkMemberOfA(const char *name, const QByteArray &member, bool keyed, bool accepted,
                        const QString &refusal)
    {
        // Under the keyed rule both entries need a SHA-256 of their own. Without it the check
        // would refuse the entry itself, and the row would say nothing about the member under
        // test. Unkeyed rows leave it out.
        const QByteArray keyedSha = keyed ? ",\"Sha256\":" + str(QByteArray(64, 'b')) : "";
        QByteArray before = entry(str("/before"));
        // Inserting at size - 1 puts the text in front of the closing brace: {...,"Size":1}
        // becomes {...,"Size":1,"Sha256":"bb..."}. The inserted text brings its own leading comma.
        before.insert(before.size() - 1, keyedSha);
        QByteArray file = entry(str("/a"), "100");
        file.insert(file.size() - 1, ",\"" + QByteArray(name) + "\":" + member + keyedSha);
        // A failed comparison below returns from this helper alone, not from the test that called
        // it. Callers therefore make this call their last statement.
        const ManifestOutcome outcome =
            checkManifest(manifest({before, file}), installDir(), {}, DestDirCheck::Required,
                          keyed ? DigestRule::Md5AndSha256 : DigestRule::Md5Only);
        if (accepted) {
            QCOMPARE(outcome.kind, ManifestOutcome::Kind::Accepted);
            return;
        }
        QCOMPARE(outcome.kind, ManifestOutcome::Kind::Refused);
        QCOMPARE(outcome.message, refusal);
    }

private slots:
    // The translator has to be in place before the first check runs, since the expected messages
    // are the English ones. The install folder and the plain file are created here because the
    // rows' symbolic names resolve to them later.
    void initTestCase()
    {
        QVERIFY(m_translator.load(kEnglishTranslation));
        QVERIFY(QCoreApplication::installTranslator(&m_translator));
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(installDir()));
        QFile file(m_dir.filePath("plain-file"));
        // Opening for writing creates the file. It stays empty: the row that uses it only needs
        // something at that path that is not a folder.
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // Each row is one path and whether it may appear in a manifest. The refused rows have accepted
    // neighbours close to them, so a rule that becomes too wide fails here just like one that
    // becomes too narrow.
    void pathRule_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "/a" << true;
        QTest::newRow("dot file") << "/.cfg" << true;
        // Two dots are refused only as a whole segment; inside a name they are ordinary
        // characters.
        QTest::newRow("double dot inside") << "/x/a..b" << true;
        QTest::newRow("mixed") << "/Bin/App-1_2.dll" << true;
        QTest::newRow("no leading slash") << "a.dll" << false;
        QTest::newRow("lone slash") << "/" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("double slash") << "/a//b" << false;
        QTest::newRow("trailing slash") << "/a/" << false;
        QTest::newRow("dot step") << "/a/./b" << false;
        QTest::newRow("dot at end") << "/a/." << false;
        QTest::newRow("dot dot step") << "/a/../b" << false;
        QTest::newRow("dot dot") << "/.." << false;
        QTest::newRow("space") << "/a b.dll" << false;
        QTest::newRow("backslash") << "/a\\b.dll" << false;
        QTest::newRow("drive") << "/C:/a.dll" << false;
        QTest::newRow("non-ASCII") << QString::fromUtf8("/\xc3\xa4.dll") << false;
        // In a regular expression "$" also matches in front of a final line break, so a pattern
        // anchored that way would let this one through while still refusing the break inside a
        // path.
        QTest::newRow("trailing line break") << "/a.dll\n" << false;
        QTest::newRow("line break inside") << "/a\n/b" << false;

        // Windows drops trailing dots: each of these would name a file or folder of another
        // entry ("/Update.exe." is /Update.exe).
        QTest::newRow("trailing dot") << "/Update.exe." << false;
        QTest::newRow("trailing dots") << "/Update.exe..." << false;
        QTest::newRow("folder with a trailing dot") << "/bin./x.dll" << false;
        QTest::newRow("three dots") << "/..." << false;
        QTest::newRow("three dots as a folder") << "/x/.../a" << false;
        QTest::newRow("trailing dot-space") << "/a. " << false;
        // Device names, with or without an extension, in any case, in any segment.
        QTest::newRow("CON") << "/CON" << false;
        // Windows compares device names without regard to case, so the rows vary it from name to
        // name.
        QTest::newRow("nul") << "/nul" << false;
        QTest::newRow("Aux mixed case") << "/Aux" << false;
        QTest::newRow("prn with extension") << "/prn.dat" << false;
        QTest::newRow("COM1.dll") << "/COM1.dll" << false;
        QTest::newRow("com9") << "/bin/com9" << false;
        QTest::newRow("LPT9.txt") << "/LPT9.txt" << false;
        // The name has to be cut at its first dot. Cut at the last one it would be "lpt1.tar",
        // which is not a device name, and the path would pass.
        QTest::newRow("lpt1 two extensions") << "/lpt1.tar.gz" << false;
        QTest::newRow("COM0") << "/COM0" << false;
        QTest::newRow("LPT0.log") << "/LPT0.log" << false;
        QTest::newRow("device in a folder") << "/bin/con.txt" << false;
        QTest::newRow("device as a folder") << "/aux/x.dll" << false;
        // Every segment is checked, folders too, and the extension does not help a folder any more
        // than it helps a file.
        QTest::newRow("device with a folder's extension") << "/con.d/x" << false;
        QTest::newRow("CONIN$") << "/CONIN$" << false;
        QTest::newRow("conout$.txt") << "/conout$.txt" << false;
        // Windows also treats the superscript digits as port numbers. The bytes are the UTF-8 form
        // of the superscript one, and of the three in the next row.
        QTest::newRow("superscript COM") << QString::fromUtf8("/COM\xc2\xb9") << false;
        QTest::newRow("superscript LPT") << QString::fromUtf8("/lpt\xc2\xb3.txt") << false;
        // Names that only look like one of those.
        QTest::newRow("console.dll") << "/console.dll" << true;
        // The name ends in "con" before its extension. Only a whole stem counts, so a search for
        // the device name anywhere in the segment would be wrong.
        QTest::newRow("icon.png") << "/res/icon.png" << true;
        // A port name has exactly one digit. With two digits, or with none as in the next two
        // rows, it is an ordinary name.
        QTest::newRow("COM10.dll") << "/COM10.dll" << true;
        QTest::newRow("LPT.txt") << "/lpt.txt" << true;
        QTest::newRow("COM") << "/com" << true;
        QTest::newRow("nul_x") << "/nul_x.dll" << true;
        // The device name is the extension here, not the stem, so the path is fine.
        QTest::newRow("device name inside") << "/bin/x.con" << true;
        QTest::newRow("aux prefix") << "/auxiliary/x.dll" << true;
        QTest::newRow("dot inside before the end") << "/Update.exe.config" << true;
        // The updater's own files: a release that named one would be overwritten or deleted
        // as one, or mislead the switch's recovery.
        QTest::newRow("switch journal") << "/Update.switch" << false;
        QTest::newRow("switch journal other case") << "/update.SWITCH" << false;
        QTest::newRow("switch journal being written") << "/Update.switch.~tmp" << false;
        QTest::newRow("aside of a switch") << "/bin/core.dll.0badf00d_Old" << false;
        // The ending alone decides: this path has no hexadecimal part in front of "_Old", unlike
        // the row before, and is refused all the same.
        QTest::newRow("aside of an older updater") << "/Update.exe_Old" << false;
        QTest::newRow("aside lower case") << "/bin/core.dll_old" << false;
        QTest::newRow("staged") << "/bin/core.dll.~tmp" << false;
        QTest::newRow("transfer record") << "/bin/core.dll.~resume" << false;
        QTest::newRow("patch") << "/bin/core.dll.~patch" << false;
        QTest::newRow("patch record") << "/bin/core.dll.~patch.~resume" << false;
        QTest::newRow("compressed copy") << "/bin/core.dll.~ZST" << false;
        QTest::newRow("patched") << "/bin/core.dll.~patched" << false;
        // The journal's name is reserved in the top folder only. The endings such as ".~tmp" or
        // "_Old" are refused in subfolders as well, as the rows above show.
        QTest::newRow("journal name in a folder") << "/data/Update.switch" << true;
        // "_Old" counts only at the very end of the file name; here ".dll" follows it. In the next
        // row it ends a folder's name, which is allowed too.
        QTest::newRow("_Old inside a name") << "/bin/core_Old.dll" << true;
        QTest::newRow("_Old as a folder") << "/saves_Old/a.dat" << true;
    }
    void pathRule()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(isSafeManifestPath(path), safe);
    }

    // An accepted root has no slash at its end, so that an entry path, which begins with one, can
    // be appended directly. The trace column keeps the slash, because the message is written
    // before the root is trimmed.
    void root_data()
    {
        QTest::addColumn<QByteArray>("root");  // raw JSON
        QTest::addColumn<QString>("accepted"); // empty: refused
        QTest::addColumn<QString>("trace");    // the upgrade trace, if one is due

        QTest::newRow("https with path") << str("https://server/app/") << "https://server/app"
                                         << "";
        QTest::newRow("http upgraded") << str("http://server/app/") << "https://server/app"
                                       << "https://server/app/";
        QTest::newRow("HTTP upgraded") << str("HTTP://server/app/") << "https://server/app"
                                       << "https://server/app/";
        QTest::newRow("http port 80 dropped") << str("http://server:80/") << "https://server"
                                              << "https://server/";
        QTest::newRow("http other port kept")
            << str("http://server:8080/x") << "https://server:8080/x"
            << "https://server:8080/x";
        // Nothing is upgraded here, so an explicit port is left alone, even 80, and no trace is
        // due.
        QTest::newRow("https keeps port 80") << str("https://server:80/x") << "https://server:80/x"
                                             << "";
        // The doubled backslashes leave JSON escapes in the manifest, so the parsed root carries a
        // real tab and line break around the URL. They are trimmed before the URL is judged.
        QTest::newRow("white space") << str(" \\t https://server/app \\n") << "https://server/app"
                                     << "";
        QTest::newRow("several slashes") << str("https://server/app///") << "https://server/app"
                                         << "";
        // A space in the path is encoded as %20 and accepted. A space in the host is not, see "bad
        // host" at the end.
        QTest::newRow("encoded") << str("https://server/my app/") << "https://server/my%20app"
                                 << "";

        QTest::newRow("ftp") << str("ftp://server/app") << ""
                             << "";
        QTest::newRow("no host") << str("https:///app") << ""
                                 << "";
        QTest::newRow("no authority") << str("https:server/app") << ""
                                      << "";
        QTest::newRow("user") << str("https://user@server/app") << ""
                              << "";
        QTest::newRow("password") << str("https://:pw@server/app") << ""
                                  << "";
        QTest::newRow("query") << str("https://server/app?a=1") << ""
                               << "";
        QTest::newRow("fragment") << str("https://server/app#top") << ""
                                  << "";
        // A bare "?" or "#" would swallow every entry path into the query or fragment.
        QTest::newRow("empty query") << str("https://server/app?") << ""
                                     << "";
        QTest::newRow("empty fragment") << str("https://server/app#") << ""
                                        << "";
        // Refused, yet with a trace: the upgrade to https and its message come before the check
        // for user information.
        QTest::newRow("http with user") << str("http://user@server/app") << ""
                                        << "https://user@server/app";
        QTest::newRow("no URL") << str("not a url") << ""
                                << "";
        QTest::newRow("empty") << str("") << ""
                               << "";
        QTest::newRow("bad host") << str("https://ser ver/") << ""
                                  << "";
    }
    void root()
    {
        QFETCH(QByteArray, root);
        QFETCH(QString, accepted);
        QFETCH(QString, trace);

        if (!trace.isEmpty()) {
            // As a pattern: the text form passes through the local 8-bit encoding, which on
            // Windows cannot hold the Chinese words.
            const QString message =
                QString::fromUtf8("更新清单 root 已从 HTTP 自动提升为 HTTPS: ") + trace;
            // ignoreMessage does more than hide the message: the test fails if no message matches
            // it. The pattern is anchored at both ends and the text escaped, so that dots and
            // question marks in a URL match only themselves.
            QTest::ignoreMessage(
                QtInfoMsg,
                QRegularExpression(
                    QStringLiteral("\\A%1\\z").arg(QRegularExpression::escape(message))));
        }
        const ManifestOutcome outcome =
            checkManifest(manifest({entry(str("/a"))}, root), installDir(), {});
        if (accepted.isEmpty()) {
            QCOMPARE(outcome.kind, ManifestOutcome::Kind::Refused);
            QCOMPARE(outcome.message,
                     QString("The update file root is invalid. HTTPS is required."));
        } else {
            // The message is compared before the kind. If a root is refused unexpectedly, the
            // failure then prints the reason and not just two enum values.
            QCOMPARE(outcome.message, QString());
            QCOMPARE(outcome.kind, ManifestOutcome::Kind::Accepted);
            QCOMPARE(outcome.root, accepted);
            // The flag has to agree with the trace: set exactly in those rows where an upgrade
            // message was expected.
            QCOMPARE(outcome.rootUpgraded, !trace.isEmpty());
        }
    }

    // Every refusal, and the order in which the checks run when several rules are broken.
    void refused_data()
    {
        // The columns are the raw document, a symbolic folder for resolveDest, the required paths
        // (none means a full pass) and the message. Where a row breaks two rules, its message
        // belongs to the check that has to run first.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QStringList>("required");
        QTest::addColumn<QString>("message");

        // "*": the reader's own reason follows.
        const QString parse = "JSON parse failed: *";
        const QString missingKeys = "The update manifest is missing root or files.";
        const QString notObject = "The update manifest contains an invalid file entry.";
        const QString invalid = "Invalid file entry in the update manifest: %1";
        const QString tooLarge =
            "The total file size declared by the update manifest is too large.";
        const QString badDest = "The update destination directory is invalid.";
        // The same text serves for any required path that is absent, even when it is not the
        // updater; the last row depends on that.
        const QString noUpdater = "The update manifest is missing the required updater file.";
        const QStringList none;
        const QStringList updater{"/update.exe"};

        // Document level.
        QTest::newRow("empty body") << QByteArray() << "<install>" << none << parse;
        QTest::newRow("truncated") << QByteArray("{\"root\":") << "<install>" << none << parse;
        // Valid JSON, but not an object at the top. It counts as a parse failure, not as missing
        // keys.
        QTest::newRow("top-level array") << QByteArray("[]") << "<install>" << none << parse;
        QTest::newRow("no files") << QByteArray("{\"root\":\"https://s\"}") << "<install>" << none
                                  << missingKeys;
        QTest::newRow("no root") << QByteArray("{\"files\":[]}") << "<install>" << none
                                 << missingKeys;
        // A key of the wrong type is treated like a missing one, for root here and for files in
        // the next row.
        QTest::newRow("root not a string")
            << QByteArray("{\"root\":1,\"files\":[]}") << "<install>" << none << missingKeys;
        QTest::newRow("files not an array") << QByteArray("{\"root\":\"https://s\",\"files\":{}}")
                                            << "<install>" << none << missingKeys;
        QTest::newRow("keys are case-sensitive")
            << QByteArray("{\"Root\":\"https://s\",\"files\":[]}") << "<install>" << none
            << missingKeys;
        // The only element is a number, which would be refused too. The root's message shows that
        // no entry is looked at before the root is accepted.
        QTest::newRow("root before files") << manifest({"1"}, str("ftp://s")) << "<install>" << none
                                           << "The update file root is invalid. HTTPS is required.";

        // Elements that are not objects stop the check before any later entry is looked at.
        QTest::newRow("number element")
            << manifest({"1", entry(str("bad"))}) << "<install>" << none << notObject;
        QTest::newRow("string element")
            << manifest({str("/a")}) << "<install>" << none << notObject;

        // Entries.
        QTest::newRow("path breaks rule")
            << manifest({entry(str("/a//b"))}) << "<install>" << none << invalid.arg("/a//b");
        // There is no text to name when the path is not a string, so the message ends with an
        // empty name. A missing path gives the same.
        QTest::newRow("path not a string")
            << manifest({entry("5")}) << "<install>" << none << invalid.arg("");
        QTest::newRow("path missing") << manifest({"{\"Hash\":" + str(kHash) + ",\"Size\":1}"})
                                      << "<install>" << none << invalid.arg("");
        // Paths are compared without regard to case, as Windows does. The second of the two is the
        // one reported, in its own spelling.
        QTest::newRow("duplicate by case")
            << manifest({entry(str("/Lib/X.dll")), entry(str("/lib/x.dll"))}) << "<install>" << none
            << invalid.arg("/lib/x.dll");
        // Both name Update.exe on Windows: the full pass would replace the updater.
        QTest::newRow("duplicate by trailing dot")
            << manifest({entry(str("/Update.exe")), entry(str("/Update.exe."))}) << "<install>"
            << none << invalid.arg("/Update.exe.");
        QTest::newRow("device name") << manifest({entry(str("/a")), entry(str("/bin/COM1.dll"))})
                                     << "<install>" << none << invalid.arg("/bin/COM1.dll");
        // The required paths have to follow the same path rule as the entries. "/nul" is refused
        // as an invalid path, not reported as an absent file.
        QTest::newRow("required device name")
            << manifest({entry(str("/update.exe"))}) << "<install>"
            << QStringList{"/update.exe", "/nul"} << invalid.arg("/nul");
        QTest::newRow("exact duplicate") << manifest({entry(str("/a")), entry(str("/a"))})
                                         << "<install>" << none << invalid.arg("/a");
        QTest::newRow("hash 31 digits") << manifest({entry(str("/a"), "1", str(kHash.left(31)))})
                                        << "<install>" << none << invalid.arg("/a");
        QTest::newRow("hash 33 digits") << manifest({entry(str("/a"), "1", str(kHash + "0"))})
                                        << "<install>" << none << invalid.arg("/a");
        // The length is right, 31 digits and one letter, so only a check of the characters catches
        // it.
        QTest::newRow("hash letter g")
            << manifest({entry(str("/a"), "1", str(kHash.left(31) + "g"))}) << "<install>" << none
            << invalid.arg("/a");
        // As with paths, a pattern that lets "$" match in front of a final line break would accept
        // this hash of 32 digits and a break.
        QTest::newRow("hash line break") << manifest({entry(str("/a"), "1", str(kHash + "\\n"))})
                                         << "<install>" << none << invalid.arg("/a");
        QTest::newRow("hash not a string") << manifest({entry(str("/a"), "1", "12345")})
                                           << "<install>" << none << invalid.arg("/a");
        // 536870913 is one byte more than the 536870912 that maxSizedEntries uses and that the
        // accepted rows allow.
        QTest::newRow("size over 512 MiB") << manifest({entry(str("/a"), "536870913")})
                                           << "<install>" << none << invalid.arg("/a");
        QTest::newRow("size 0") << manifest({entry(str("/a"), "0")}) << "<install>" << none
                                << invalid.arg("/a");
        QTest::newRow("size negative")
            << manifest({entry(str("/a"), "-5")}) << "<install>" << none << invalid.arg("/a");
        QTest::newRow("size fraction")
            << manifest({entry(str("/a"), "100.5")}) << "<install>" << none << invalid.arg("/a");
        QTest::newRow("size as string")
            << manifest({entry(str("/a"), str("100"))}) << "<install>" << none << invalid.arg("/a");
        QTest::newRow("size null")
            << manifest({entry(str("/a"), "null")}) << "<install>" << none << invalid.arg("/a");
        // Far outside the 64-bit range: must be refused without converting it first.
        QTest::newRow("size 1e300")
            << manifest({entry(str("/a"), "1e300")}) << "<install>" << none << invalid.arg("/a");
        QTest::newRow("size -1e300")
            << manifest({entry(str("/a"), "-1e300")}) << "<install>" << none << invalid.arg("/a");
        // One above the largest signed 64-bit value, 9223372036854775807. Converting such a double
        // to qint64 is undefined, so the range has to be tested while it is still a double.
        QTest::newRow("size 2^63") << manifest({entry(str("/a"), "9223372036854775808")})
                                   << "<install>" << none << invalid.arg("/a");
        QTest::newRow("path checked before size")
            << manifest({entry(str("a"), "0")}) << "<install>" << none << invalid.arg("a");
        // Sixteen entries fill the 8 GiB exactly and the last byte goes over. The sixteen alone
        // are accepted, see "exactly 8 GiB" in accepted_data.
        QTest::newRow("total one byte over 8 GiB")
            << manifest(maxSizedEntries(16) << entry(str("/last"), "1")) << "<install>" << none
            << tooLarge;
        QTest::newRow("bad entry before the total")
            << manifest(maxSizedEntries(16) << entry(str("/last"), "0")) << "<install>" << none
            << invalid.arg("/last");

        // The installation folder is only looked at once every entry has passed.
        QTest::newRow("folder missing")
            << manifest({entry(str("/a"))}) << "<missing>" << none << badDest;
        // resolveDest passes this on as it is. A relative folder would depend on the current
        // directory of the process, so it is refused whether or not it exists there.
        QTest::newRow("folder relative")
            << manifest({entry(str("/a"))}) << "install" << none << badDest;
        QTest::newRow("folder empty") << manifest({entry(str("/a"))}) << "" << none << badDest;
        QTest::newRow("folder is a file")
            << manifest({entry(str("/a"))}) << "<file>" << none << badDest;
        // Both the entry and the folder are wrong; the entry's message has to win.
        QTest::newRow("entry before folder")
            << manifest({entry(str("/a b"))}) << "<missing>" << none << invalid.arg("/a b");
        // The required path breaks the path rule as well, but the folder is checked first.
        QTest::newRow("folder before required")
            << manifest({entry(str("/a"))}) << "<missing>" << QStringList{"bad"} << badDest;

        // Required paths.
        QTest::newRow("required absent")
            << manifest({entry(str("/a"))}) << "<install>" << updater << noUpdater;
        // An empty file list is decided before the folder is looked at. With a required path it is
        // a refusal for the missing updater; without one, the same manifest and folder give
        // NothingToDo in accepted_data.
        QTest::newRow("required, no files, bad folder")
            << manifest({}) << "<missing>" << updater << noUpdater;
        QTest::newRow("required breaks rule")
            << manifest({entry(str("/update.exe"))}) << "<install>"
            << QStringList{"/update.exe", "update.exe"} << invalid.arg("update.exe");
        // One match is not enough: each required path needs its entry.
        QTest::newRow("one of two required absent")
            << manifest({entry(str("/update.exe"))}) << "<install>"
            << QStringList{"/update.exe", "/other.dll"} << noUpdater;
    }
    void refused()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, dest);
        QFETCH(QStringList, required);
        QFETCH(QString, message);

        const ManifestOutcome outcome = checkManifest(json, resolveDest(dest), required);
        QCOMPARE(outcome.kind, ManifestOutcome::Kind::Refused);
        // The parser's own words after the prefix may change, so the star stands for any text. The
        // second check still asks for some text, so that a bare prefix does not pass.
        if (message.endsWith('*')) {
            message.chop(1);
            QVERIFY2(outcome.message.startsWith(message), qPrintable(outcome.message));
            QVERIFY2(outcome.message.size() > message.size(), "the reader's reason is missing");
        } else {
            QCOMPARE(outcome.message, message);
        }
        // A caller that looked only at the selection must find nothing to download after a
        // refusal, even when the entries had been read before a later check failed.
        QVERIFY(outcome.selected.isEmpty());
    }

    // The patches of an entry of 100 bytes; every refusal names the entry.
    void patches_data()
    {
        // The member goes into the entry /a of 100 bytes that checkMemberOfA builds. Patch sizes
        // are chosen against that: 40 is ordinary, 100 the largest allowed, 101 too large.
        QTest::addColumn<QByteArray>("patches"); // raw JSON of the member
        QTest::addColumn<bool>("keyed");         // a signed manifest's rules
        QTest::addColumn<bool>("accepted");

        const QByteArray sha = str(QByteArray(64, 'a'));
        // As in entry(), the arguments are raw JSON. The extra members are placed before the
        // closing brace and have to begin with a comma.
        const auto patch = [](const QByteArray &from, const QByteArray &path = str("/p/a.zst"),
                              const QByteArray &size = "40", const QByteArray &extra = "") {
            return "{\"From\":" + from + ",\"Path\":" + path + ",\"Hash\":" + str(kHash) +
                   ",\"Size\":" + size + extra + "}";
        };
        const QByteArray from1 = str(QByteArray(32, '1'));
        const QByteArray from2 = str(QByteArray(32, '2'));
        QTest::newRow("none") << QByteArray("[]") << false << true;
        QTest::newRow("one") << "[" + patch(from1) + "]" << false << true;
        QTest::newRow("as large as the file")
            << "[" + patch(from1, str("/p"), "100") + "]" << false << true;
        QTest::newRow("keyed, with Sha256")
            << "[" + patch(from1, str("/p"), "40", ",\"Sha256\":" + sha) + "]" << true << true;
        // The largest number of patches one file may have. It is reused below with one more patch
        // to go over the limit.
        QByteArray eight;
        // The digests must differ, or the duplicate check would refuse them: 31 times "a" and the
        // index as the last digit. The result has the needed 32 digits only while the index is
        // below 10, so a higher kMaxPatchesPerFile needs another scheme here.
        for (int i = 0; i < kMaxPatchesPerFile; ++i)
            eight += (i ? "," : "") + patch(str(QByteArray(31, 'a') + QByteArray::number(i)));
        QTest::newRow("eight") << "[" + eight + "]" << false << true;

        // A format this updater does not know is another updater's: the entry stands.
        for (const char *format : {"\"zstd\"", "\"bsdiff-zstd\"", "\"some-later-format\""})
            QTest::newRow(QByteArray("Format ") + format)
                << "[" + patch(from1, str("/p"), "40", QByteArray(",\"Format\":") + format) + "]"
                << false << true;
        QTest::newRow("Format not a string")
            << "[" + patch(from1, str("/p"), "40", ",\"Format\":2") + "]" << false << false;
        // The added patch starts from a digest that none of the eight has, so the count is the
        // only rule it breaks.
        QTest::newRow("nine") << "[" + eight + "," + patch(from1) + "]" << false << false;
        // A single patch object without the brackets around it. Patches has to be an array even
        // for one element.
        QTest::newRow("not an array") << patch(from1) << false << false;
        QTest::newRow("element not an object") << QByteArray("[1]") << false << false;
        QTest::newRow("From not a digest") << "[" + patch(str("abc")) + "]" << false << false;
        // The digest is the same in both letter cases, so both patches claim the same starting
        // file in the same format.
        QTest::newRow("From twice, by case")
            << "[" + patch(str(QByteArray(32, 'a'))) + "," + patch(str(QByteArray(32, 'A'))) + "]"
            << false << false;
        // One version's patches in two formats: the updater takes the smaller it can apply.
        QTest::newRow("From twice, in two formats")
            << "[" + patch(from1) + "," +
                   patch(from1, str("/p/a.bsz"), "30", ",\"Format\":\"bsdiff-zstd\"") + "]"
            << false << true;
        // A patch without a Format counts as zstd. These two therefore have the same From and the
        // same format, and the different path and size do not save them.
        QTest::newRow("From twice, zstd named and not")
            << "[" + patch(from1) + "," + patch(from1, str("/p/b"), "30", ",\"Format\":\"zstd\"") +
                   "]"
            << false << false;
        QTest::newRow("path breaks rule")
            << "[" + patch(from1, str("/p/../a")) + "]" << false << false;
        QTest::newRow("path missing") << "[" + patch(from1, "null") + "]" << false << false;
        QTest::newRow("size 0") << "[" + patch(from1, str("/p"), "0") + "]" << false << false;
        QTest::newRow("larger than the file")
            << "[" + patch(from1, str("/p"), "101") + "]" << false << false;
        QTest::newRow("size fraction")
            << "[" + patch(from1, str("/p"), "4.5") + "]" << false << false;
        QTest::newRow("keyed, no Sha256") << "[" + patch(from1) + "]" << true << false;
        // Every patch needs its SHA-256 under the keyed rule. The sound one comes first, so a
        // check that stopped after it would miss the second.
        QTest::newRow("keyed, one of two without Sha256")
            << "[" + patch(from1, str("/p"), "40", ",\"Sha256\":" + sha) + "," + patch(from2) + "]"
            << true << false;
    }
    void patches()
    {
        QFETCH(QByteArray, patches);
        QFETCH(bool, keyed);
        QFETCH(bool, accepted);
        checkMemberOfA("Patches", patches, keyed, accepted,
                       "Invalid patch entry in the update manifest: /a");
    }

    // The compressed file of an entry of 100 bytes.
    void compressed_data()
    {
        // Unlike Patches, this member is one object. The size limit is again the 100 bytes of the
        // entry: 60 is ordinary, 100 still allowed, 101 refused.
        QTest::addColumn<QByteArray>("compressed"); // raw JSON of the member
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<bool>("accepted");

        // The defaults give a valid member without a SHA-256, so the rows that need one pass it as
        // extra text, with its leading comma.
        const auto member = [](const QByteArray &path = str("/z/a.zst"),
                               const QByteArray &size = "60", const QByteArray &extra = "") {
            return "{\"Path\":" + path + ",\"Hash\":" + str(kHash) + ",\"Size\":" + size + extra +
                   "}";
        };
        const QByteArray sha = ",\"Sha256\":" + str(QByteArray(64, 'c'));
        QTest::newRow("plain") << member() << false << true;
        QTest::newRow("keyed, with Sha256") << member(str("/z"), "60", sha) << true << true;
        QTest::newRow("as large as the file") << member(str("/z"), "100") << false << true;
        QTest::newRow("Format zstd") << member(str("/z"), "60", ",\"Format\":\"zstd\"") << false
                                     << true;
        // A format the updater does not know does not spoil the entry, as with patches. A Format
        // that is not a string does, as the next row shows.
        QTest::newRow("a later format") << member(str("/z"), "60", ",\"Format\":\"xz\"") << false
                                        << true;
        QTest::newRow("Format not a string")
            << member(str("/z"), "60", ",\"Format\":[]") << false << false;
        QTest::newRow("keyed, no Sha256") << member() << true << false;
        QTest::newRow("larger than the file") << member(str("/z"), "101") << false << false;
        QTest::newRow("size 0") << member(str("/z"), "0") << false << false;
        QTest::newRow("size a string") << member(str("/z"), str("60")) << false << false;
        QTest::newRow("path breaks rule") << member(str("/z/../../a")) << false << false;
        QTest::newRow("device name") << member(str("/z/aux.zst")) << false << false;
        QTest::newRow("hash not a digest")
            << QByteArray("{\"Path\":\"/z\",\"Hash\":\"x\",\"Size\":60}") << false << false;
        // The object inside is valid; the brackets alone make it wrong.
        QTest::newRow("an array") << "[" + member() + "]" << false << false;
        // A member that is present but null is an error, not the same as leaving the member out.
        QTest::newRow("null") << QByteArray("null") << false << false;
    }
    void compressed()
    {
        QFETCH(QByteArray, compressed);
        QFETCH(bool, keyed);
        QFETCH(bool, accepted);
        checkMemberOfA("Compressed", compressed, keyed, accepted,
                       "Invalid compressed file entry in the update manifest: /a");
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QStringList>("required");
        // True for the outcome NothingToDo. The test then stops before the folder, total and
        // selection, so the last two columns mean nothing in such a row.
        QTest::addColumn<bool>("nothingToDo");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<qint64>("totalBytes");

        const QStringList none;
        // The updater is neither first nor last, and the names are not in alphabetical order, so
        // that a sorted selection would be noticed. The sizes add up to 2 + 3 + 536870912 =
        // 536870917.
        const QByteArray three =
            manifest({entry(str("/b.dll"), "2"), entry(str("/Update.exe"), "3"),
                      entry(str("/a.dll"), "536870912")});

        // The folder does not exist and that does not matter: with no files and nothing required,
        // the check ends before it gets there.
        QTest::newRow("no files, full pass")
            << manifest({}) << "<missing>" << none << true << none << qint64(0);
        QTest::newRow("all, in manifest order")
            << three << "<install>" << none << false
            << QStringList{"/b.dll", "/Update.exe", "/a.dll"} << qint64(536870917);
        // The required path is in lower case, but the selected entry keeps the manifest's
        // spelling. The total still counts all three entries, not just the selected one.
        QTest::newRow("updater only, manifest's case")
            << three << "<install>" << QStringList{"/update.exe"} << false
            << QStringList{"/Update.exe"} << qint64(536870917);
        // Both spellings mean one entry, which must be selected once and not twice.
        QTest::newRow("required twice in two cases")
            << three << "<install>" << QStringList{"/update.exe", "/UPDATE.EXE"} << false
            << QStringList{"/Update.exe"} << qint64(536870917);
        // The selection follows the manifest, where /b.dll comes first, and not the order in which
        // the paths were required.
        QTest::newRow("required in any order")
            << three << "<install>" << QStringList{"/a.dll", "/b.dll"} << false
            << QStringList{"/b.dll", "/a.dll"} << qint64(536870917);
        // The limit itself is allowed. The empty list does not mean that nothing is selected: it
        // tells the test to compare only the number of selected entries with the number in the
        // manifest.
        QTest::newRow("exactly 8 GiB") << manifest(maxSizedEntries(16)) << "<install>" << none
                                       << false << QStringList{} << kMaxTotalSize;
        // JSON has one number type, so 1.0 is the whole number 1 and passes, while 100.5 is
        // refused above. The slash at the end of the folder has to be gone from destDir.
        QTest::newRow("folder with trailing slash")
            << manifest({entry(str("/a"), "1.0")}) << "<install>/" << none << false
            << QStringList{"/a"} << qint64(1);
        // Unknown members such as Note are ignored, so a later manifest can carry more than this
        // check knows.
        QTest::newRow("upper-case hash, extra keys")
            << manifest({"{\"Path\":\"/a\",\"Hash\":\"ABCDEF0123456789ABCDEF0123456789\","
                         "\"Size\":7,\"Note\":\"x\"}"})
            << "<install>" << none << false << QStringList{"/a"} << qint64(7);
    }
    void accepted()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, dest);
        QFETCH(QStringList, required);
        QFETCH(bool, nothingToDo);
        QFETCH(QStringList, selected);
        QFETCH(qint64, totalBytes);

        const ManifestOutcome outcome = checkManifest(json, resolveDest(dest), required);
        // Compared first, so that an unexpected refusal shows its message in the failure. It has
        // to be empty for NothingToDo as well.
        QCOMPARE(outcome.message, QString());
        if (nothingToDo) {
            QCOMPARE(outcome.kind, ManifestOutcome::Kind::NothingToDo);
            return;
        }
        QCOMPARE(outcome.kind, ManifestOutcome::Kind::Accepted);
        QCOMPARE(outcome.destDir, installDir());
        QCOMPARE(outcome.totalBytes, totalBytes);
        // An empty list in the row asks for the count alone; spelling out sixteen generated paths
        // would add nothing.
        if (!selected.isEmpty())
            QCOMPARE(selectedPaths(outcome), selected);
        else
            QCOMPARE(outcome.selected.size(), outcome.entryCount);
    }

    void selectedEntriesAreHandedOnUnchanged()
    {
        // The Extra member is unknown to the check. It is there to show that the original object
        // is handed on, not one rebuilt from the known fields.
        const QByteArray json = manifest(
            {"{\"Path\":\"/Update.exe\",\"Hash\":\"" + kHash + "\",\"Size\":12,\"Extra\":[1,2]}",
             entry(str("/other"))});
        const ManifestOutcome outcome = checkManifest(json, installDir(), {"/update.exe"});
        QCOMPARE(outcome.kind, ManifestOutcome::Kind::Accepted);
        QCOMPARE(outcome.selected.size(), 1);
        // Parses the same JSON separately and compares whole objects, so a member that was lost,
        // added or changed would fail the test.
        QCOMPARE(outcome.selected.at(0).toObject(),
                 QJsonDocument::fromJson(json).object().value("files").toArray().at(0).toObject());
    }

    // The tool works without an installation; everything else stays the updater's.
    void skippedFolderCheck()
    {
        // An empty folder is refused in the "folder empty" row; with Skip the same value is
        // accepted, and the count and total are still filled in.
        const ManifestOutcome outcome =
            checkManifest(manifest({entry(str("/a"), "5")}), QString(), {}, DestDirCheck::Skip);
        QCOMPARE(outcome.kind, ManifestOutcome::Kind::Accepted);
        QCOMPARE(outcome.entryCount, 1);
        QCOMPARE(outcome.totalBytes, qint64(5));

        // Skip turns off the folder check and nothing else: a size of 0 is refused with the usual
        // message.
        const ManifestOutcome bad =
            checkManifest(manifest({entry(str("/a"), "0")}), QString(), {}, DestDirCheck::Skip);
        QCOMPARE(bad.message, QString("Invalid file entry in the update manifest: /a"));
    }
};

// Creates a QCoreApplication, which installTranslator needs, and no GUI. The .moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestManifestCheck)
#include "tst_manifestcheck.moc"
