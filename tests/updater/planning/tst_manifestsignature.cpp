/*
 * Checks how an updater decides whether to accept a manifest: the signature over its bytes, the
 * list of keys it trusts, the issue and expiry times, the stored time of the newest accepted
 * manifest, and the digests of files and of the installer. Qt Test runs initTestCase() first, then
 * the remaining private slots; a slot with a matching _data() function runs once per row of the
 * table that function fills. The slots share two signing keys and an English translator, which
 * initTestCase() checks before they are used. Refusals are compared both as enum values and, in
 * most tables, as the exact text shown to the user.
 */
#include "deploymentprofile.h"
#include "manifestcheck.h"
#include "manifestrecord.h"
#include "manifestsignature.h"
#include "testsigningkey.h"

#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

// Registers the enum with Qt's meta-type system, so that addColumn and QFETCH can carry it as a
// table column.
Q_DECLARE_METATYPE(SignatureVerdict)
Q_DECLARE_METATYPE(Freshness)

namespace {

// The signature covers these exact bytes, so a changed byte anywhere breaks it. The times inside
// play no part in the signature tests, because verifyManifestSignature() is given no clock.
const QByteArray kManifest = "{\"root\":\"https://server/app\",\"files\":[],"
                             "\"issued\":1000000,\"expires\":2000000}";

// Holds the two times and nothing else, so a Fresh result also shows that the freshness check does
// not depend on root or files.
QByteArray withIssued(qint64 issued, qint64 expires)
{
    return "{\"issued\":" + QByteArray::number(issued) +
           ",\"expires\":" + QByteArray::number(expires) + "}";
}

} // namespace

// Messages are compared in English: that also proves each has its translation.
class TestManifestSignature : public QObject
{
    Q_OBJECT

private:
    // Must be a member: installTranslator() keeps the pointer without taking ownership, and
    // messages are still looked up long after initTestCase() has returned.
    QTranslator m_translator;
    // The key that the signatureFiles table trusts; m_other signs equally well but is unknown
    // there.
    TestSigningKey m_key;
    TestSigningKey m_other;

private slots:
    // A failed check here makes Qt Test skip the other test slots, so none of them runs with an
    // unusable key or with untranslated messages.
    void initTestCase()
    {
        QVERIFY(m_translator.load(kEnglishTranslation));
        QCoreApplication::installTranslator(&m_translator);
        QVERIFY(m_key.isValid());
        QVERIFY(m_other.isValid());
    }

    // The id is fixed by the format, so a known key has a known id.
    void keyIdOfAKnownKey()
    {
        // A key has 32 bytes and its id is 16 lower-case hex characters. With 31 bytes the result
        // is an empty id instead of an id for a wrong key. The last comparison ties the helper
        // that signs in these tests to the function under test.
        const QByteArray zeros(32, '\0');
        QCOMPARE(manifestKeyId(zeros), QByteArray("66687aadf862bd77"));
        QCOMPARE(manifestKeyId(QByteArray(31, '\0')), QByteArray());
        QCOMPARE(manifestKeyId(m_key.publicKey()), m_key.keyId());
    }

    void signatureFiles_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("signatureFile");
        QTest::addColumn<SignatureVerdict>("verdict");
        QTest::addColumn<QString>("message");

        // A signature line is 16 characters of key id, one space, 88 characters of base64 (64
        // bytes, ending in ==) and a line feed, 106 bytes together. The offsets in the rows below
        // rely on this layout.
        const QByteArray line = m_key.signatureLine(kManifest);
        const QByteArray otherLine = m_other.signatureLine(kManifest);
        QByteArray changed = kManifest;
        // Flips the lowest bit of the first t in https, which becomes u. The text is still
        // well-formed JSON, so only the signature can reveal the change.
        changed[10] = char(changed[10] ^ 1);
        QByteArray wrongSignature = line;
        // Index 20 is the fourth base64 character, since the signature starts at 17. Swapping A
        // and B keeps the line well formed, so the verdict must be BadSignature and not Malformed.
        wrongSignature[20] = wrongSignature[20] == 'A' ? 'B' : 'A';

        QTest::newRow("valid") << kManifest << line << SignatureVerdict::Valid << QString();
        // A well-formed line from an unknown key is passed over, and the search goes on to the
        // next line.
        QTest::newRow("valid after an unknown key's line")
            << kManifest << otherLine + line << SignatureVerdict::Valid << QString();
        // Qt Test stores a plain string literal in a row as a QString, so it matches the message
        // column without a conversion.
        QTest::newRow("one byte of the manifest changed")
            << changed << line << SignatureVerdict::BadSignature
            << "The update manifest signature is invalid; the manifest may have been tampered "
               "with.";
        QTest::newRow("signature bytes changed")
            << kManifest << wrongSignature << SignatureVerdict::BadSignature
            << "The update manifest signature is invalid; the manifest may have been tampered "
               "with.";
        QTest::newRow("only an unknown key")
            << kManifest << otherLine << SignatureVerdict::UnknownKey
            << "The update manifest is not signed by a trusted key.";
        QTest::newRow("empty") << kManifest << QByteArray() << SignatureVerdict::Empty
                               << "The server returned an empty update manifest signature.";
        const QString malformed = "The update manifest signature is malformed.";
        // 60 bytes keep the id, the space and only 43 base64 characters, and lose the line feed.
        QTest::newRow("truncated")
            << kManifest << line.left(60) << SignatureVerdict::Malformed << malformed;
        QTest::newRow("no final line feed")
            << kManifest << line.chopped(1) << SignatureVerdict::Malformed << malformed;
        QTest::newRow("CR LF") << kManifest << line.chopped(1) + "\r\n"
                               << SignatureVerdict::Malformed << malformed;
        QTest::newRow("empty line") << kManifest << line + "\n"
                                    << SignatureVerdict::Malformed << malformed;
        QTest::newRow("upper-case key id") << kManifest << line.left(16).toUpper() + line.mid(16)
                                           << SignatureVerdict::Malformed << malformed;
        QTest::newRow("two spaces") << kManifest << line.left(16) + " " + line.mid(16)
                                    << SignatureVerdict::Malformed << malformed;
        // Keeps the 86 characters that carry data and puts AA where == belongs. The length stays
        // 88, so a check of length and alphabet alone would let it pass.
        QTest::newRow("base64 without padding") << kManifest << line.left(16 + 1 + 86) + "AA\n"
                                                << SignatureVerdict::Malformed << malformed;
        // The last character before the padding carries 4 spare bits, which must be zero;
        // otherwise one signature would have several spellings.
        QByteArray spareBits = line;
        // The offset of the 86th base64 character: 16 for the id, 1 for the space, then index 85,
        // which gives 102.
        const int last = 16 + 1 + 85;
        // 64 bytes leave one byte for the final group, so this character holds only 2 data bits
        // and must be A, Q, g or w. Adding 1 sets the lowest spare bit, for example Q (16) becomes
        // R (17), while a lenient decoder still yields the same bytes.
        spareBits[last] = QByteArray("AQgw").contains(spareBits[last]) ? char(spareBits[last] + 1)
                                                                       : spareBits[last];
        // Without a change the line would still be valid, and a row expecting Malformed would fail
        // for no reason.
        if (spareBits != line) {
            QTest::newRow("spare bits set")
                << kManifest << spareBits << SignatureVerdict::Malformed << malformed;
        }
        // Unlike a line from an unknown key, a malformed line spoils the whole file, even when a
        // good signature follows.
        QTest::newRow("a good line after a bad one")
            << kManifest << "garbage\n" + line << SignatureVerdict::Malformed << malformed;
    }
    void signatureFiles()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, signatureFile);
        QFETCH(SignatureVerdict, verdict);
        QFETCH(QString, message);
        QByteArray keyId;
        // Only m_key is trusted here. The id is filled in for a valid signature and stays empty
        // for each refusal, so a caller cannot take a rejected key for the one that signed.
        QCOMPARE(verifyManifestSignature(manifest, signatureFile, {m_key.publicKey()}, &keyId),
                 verdict);
        QCOMPARE(signatureRefusalMessage(verdict), message);
        QCOMPARE(keyId, verdict == SignatureVerdict::Valid ? m_key.keyId() : QByteArray());
    }

    // During a rotation the publisher signs with both keys; a build may know either.
    void rotation()
    {
        // The line of m_key comes first, so a build that knows only m_other has to get past it,
        // and the id reported must be that of the key that matched.
        const QByteArray both = m_key.signatureLine(kManifest) + m_other.signatureLine(kManifest);
        QByteArray id;
        QCOMPARE(verifyManifestSignature(kManifest, both, {m_other.publicKey()}, &id),
                 SignatureVerdict::Valid);
        QCOMPARE(id, m_other.keyId());
        // With two trusted keys, one signature by either is enough; the position of the key in the
        // list does not matter.
        QCOMPARE(verifyManifestSignature(kManifest, m_other.signatureLine(kManifest),
                                         {m_key.publicKey(), m_other.publicKey()}),
                 SignatureVerdict::Valid);
        QCOMPARE(verifyManifestSignature(kManifest, m_key.signatureLine(kManifest),
                                         {m_key.publicKey(), m_other.publicKey()}),
                 SignatureVerdict::Valid);
        // With no trusted keys even correct signatures are refused: an empty list does not mean
        // that anything is accepted.
        QCOMPARE(verifyManifestSignature(kManifest, both, {}), SignatureVerdict::UnknownKey);
    }

    // Keys are separated by semicolons, and each is the padded standard base64 of exactly 32
    // bytes. An empty text is a valid list of no keys, which differs from a refused one.
    void keyList_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("keys"); // -1: refused
        const QString a = QString::fromLatin1(m_key.publicKey().toBase64());
        const QString b = QString::fromLatin1(m_other.publicKey().toBase64());
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("one") << a << 1;
        QTest::newRow("two, spaces and a trailing ;") << " " + a + " ; " + b + ";" << 2;
        // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding, so the
        // decoded size has to be checked, not the length of the text.
        QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'x').toBase64()) << -1;
        QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'x').toBase64()) << -1;
        QTest::newRow("no padding") << a.chopped(1) << -1;
        QTest::newRow("url-safe alphabet") << a.left(10) + "-" + a.mid(11) << -1;
        // The 64 hex digits are also legal base64 characters and would decode to 48 bytes, so
        // again the size gives the mistake away.
        QTest::newRow("hex") << QString::fromLatin1(m_key.publicKey().toHex()) << -1;
    }
    void keyList()
    {
        QFETCH(QString, text);
        QFETCH(int, keys);
        QList<QByteArray> parsed;
        QString error;
        QCOMPARE(parseManifestKeys(text, &parsed, &error), keys >= 0);
        if (keys >= 0)
            QCOMPARE(parsed.size(), keys);
        else
            QVERIFY(!error.isEmpty());
    }

    // A fixed clock makes the limits exact to the second. A newestAccepted of 0 stands for no
    // manifest accepted so far, the value ManifestRecord::read() gives when there is no file.
    void freshness_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<qint64>("newestAccepted");
        QTest::addColumn<Freshness>("freshness");
        QTest::addColumn<QString>("message");

        const qint64 now = 1800000000;
        const QString missing =
            "The update manifest lacks a valid issue time (issued) or expiry time (expires).";
        QTest::newRow("fresh") << withIssued(now - 10, now + 10) << now << qint64(0)
                               << Freshness::Fresh << QString();
        // An equal issue time passes, so the manifest accepted last can be fetched and accepted
        // again; one second older, as in the next row, is a rollback.
        QTest::newRow("equal to the newest accepted")
            << withIssued(now - 10, now + 10) << now << now - 10 << Freshness::Fresh << QString();
        QTest::newRow("older than the newest accepted")
            << withIssued(now - 10, now + 10) << now << now - 9 << Freshness::OlderThanAccepted
            << "The update manifest is older than one this installation has already accepted; "
               "the rollback was refused.";
        // The expiry time itself is already too late: a manifest is fresh only while now is less
        // than expires.
        QTest::newRow("expires now")
            << withIssued(now - 10, now) << now << qint64(0) << Freshness::Expired
            << "The update manifest has expired. Please try again later.";
        const QString future = "The update manifest was issued more than a day ahead of this "
                               "computer's clock. Please check the system time.";
        // The tolerance for a slow clock is 86400 seconds, inclusive; 86401 is refused. The expiry
        // lies beyond both, so it cannot decide the outcome.
        QTest::newRow("a day ahead") << withIssued(now + 86400, now + 99999) << now << qint64(0)
                                     << Freshness::Fresh << QString();
        QTest::newRow("a day and a second ahead")
            << withIssued(now + 86401, now + 99999) << now << qint64(0) << Freshness::IssuedInFuture
            << future;
        // Times given in milliseconds are valid whole numbers, but 1800000000000 lies far past the
        // tolerance, so the mistake shows up as a future issue time.
        QTest::newRow("in milliseconds") << withIssued(now * 1000, now * 1000 + 1) << now
                                         << qint64(0) << Freshness::IssuedInFuture << future;
        QTest::newRow("no issued") << QByteArray("{\"expires\":1900000000}") << now << qint64(0)
                                   << Freshness::Missing << missing;
        QTest::newRow("no expires")
            << QByteArray("{\"issued\":1}") << now << qint64(0) << Freshness::Missing << missing;
        QTest::newRow("string") << QByteArray("{\"issued\":\"1\",\"expires\":1900000000}") << now
                                << qint64(0) << Freshness::Missing << missing;
        QTest::newRow("fraction") << QByteArray("{\"issued\":1.5,\"expires\":1900000000}") << now
                                  << qint64(0) << Freshness::Missing << missing;
        QTest::newRow("negative") << QByteArray("{\"issued\":-1,\"expires\":1900000000}") << now
                                  << qint64(0) << Freshness::Missing << missing;
        // 1e300 is a legal JSON number with no fraction but does not fit in a qint64, so it must
        // be caught before it is converted.
        QTest::newRow("huge") << QByteArray("{\"issued\":1e300,\"expires\":1e300}") << now
                              << qint64(0) << Freshness::Missing << missing;
        QTest::newRow("not an object")
            << QByteArray("[1,2]") << now << qint64(0) << Freshness::Missing << missing;
    }
    void freshness()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(qint64, now);
        QFETCH(qint64, newestAccepted);
        QFETCH(Freshness, freshness);
        QFETCH(QString, message);
        QCOMPARE(checkManifestFreshness(manifest, now, newestAccepted), freshness);
        QCOMPARE(freshnessRefusalMessage(freshness), message);
    }

    void record()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const ManifestRecord record(dir.filePath("Update.json.issued"));
        // Starts at -1 to prove that read() itself stores the 0: a file that does not exist is a
        // success meaning nothing accepted yet.
        qint64 value = -1;
        QVERIFY(record.read(&value));
        QCOMPARE(value, qint64(0));
        QVERIFY(record.write(1800000000));
        QVERIFY(record.read(&value));
        QCOMPARE(value, qint64(1800000000));

        // A record that cannot be read must not count as none.
        QFile file(dir.filePath("Update.json.issued"));
        // Were damaged content read as 0, any old manifest would pass the rollback check, so
        // read() has to report failure. Closing the file flushes the text to disk before it is
        // read back.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("garbage");
        file.close();
        QVERIFY(!record.read(&value));
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        // A path that exists but cannot be read as a file is a failure too, unlike a path where
        // nothing exists.
        QVERIFY(!ManifestRecord(dir.filePath("folder")).read(&value));
    }

    void sha256RuleForEntries_data()
    {
        QTest::addColumn<QByteArray>("sha256"); // raw JSON; empty: no member
        QTest::addColumn<bool>("acceptedWhenSigned");
        const QByteArray good = '"' + QByteArray(64, 'a') + '"';
        QTest::newRow("64 hex") << good << true;
        QTest::newRow("upper case") << '"' + QByteArray(64, 'F') + '"' << true;
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("63 hex") << '"' + QByteArray(63, 'a') + '"' << false;
        // The escaped \n reaches the JSON parser, which turns it into a real line feed, making 65
        // characters. A pattern that ends in $ would still match this, so the row guards against
        // such a check.
        QTest::newRow("trailing line feed") << '"' + QByteArray(64, 'a') + "\\n\"" << false;
        QTest::newRow("not hex") << '"' + QByteArray(64, 'g') + '"' << false;
        QTest::newRow("number") << QByteArray("1") << false;
    }
    void sha256RuleForEntries()
    {
        QFETCH(QByteArray, sha256);
        QFETCH(bool, acceptedWhenSigned);
        // Everything but Sha256 is valid, so a refusal can only come from that member. The column
        // is inserted as raw JSON, which allows a number as well as a string.
        const QByteArray json = "{\"root\":\"https://server/app\",\"files\":[{\"Path\":\"/a\","
                                "\"Hash\":\"" +
                                QByteArray(32, '0') + "\",\"Size\":1" +
                                (sha256.isEmpty() ? QByteArray() : ",\"Sha256\":" + sha256) + "}]}";
        // A build without keys ignores the member whatever it holds.
        QCOMPARE(checkManifest(json, QString(), {}, DestDirCheck::Skip, DigestRule::Md5Only).kind,
                 ManifestOutcome::Kind::Accepted);
        // The same bytes under the stricter rule: now a missing or malformed Sha256 refuses the
        // manifest, and the message names the path of the entry.
        const ManifestOutcome signedOutcome =
            checkManifest(json, QString(), {}, DestDirCheck::Skip, DigestRule::Md5AndSha256);
        QCOMPARE(signedOutcome.kind, acceptedWhenSigned ? ManifestOutcome::Kind::Accepted
                                                        : ManifestOutcome::Kind::Refused);
        if (!acceptedWhenSigned)
            QCOMPARE(signedOutcome.message,
                     QString("Invalid file entry in the update manifest: /a"));
    }

    // An installer entry is read only when it is an object with a digest of 64 hex characters and
    // a size above zero.
    void installerMember_data()
    {
        QTest::addColumn<QByteArray>("member"); // raw JSON; empty: none
        QTest::addColumn<bool>("read");
        const QByteArray hex = QByteArray(64, 'A');
        QTest::newRow("complete") << "{\"Sha256\":\"" + hex + "\",\"Size\":5}" << true;
        QTest::newRow("none") << QByteArray() << false;
        QTest::newRow("no size") << "{\"Sha256\":\"" + hex + "\"}" << false;
        QTest::newRow("zero size") << "{\"Sha256\":\"" + hex + "\",\"Size\":0}" << false;
        QTest::newRow("short digest") << QByteArray("{\"Sha256\":\"ab\",\"Size\":5}") << false;
        QTest::newRow("not an object") << QByteArray("\"x\"") << false;
    }
    void installerMember()
    {
        QFETCH(QByteArray, member);
        QFETCH(bool, read);
        const QByteArray json =
            member.isEmpty() ? QByteArray("{}") : "{\"FullInstaller\":" + member + "}";
        InstallerDigest digest;
        QCOMPARE(readInstallerDigest(json, &digest), read);
        if (read) {
            // The manifest holds upper-case A, but the digest comes back in lower case, so later
            // comparisons do not depend on how the publisher wrote it.
            QCOMPARE(digest.sha256, QByteArray(64, 'a'));
            QCOMPARE(digest.size, qint64(5));
        }
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestManifestSignature)
#include "tst_manifestsignature.moc"
