/*
 * Writes a file in the updater's place, takes hold of it and compares the verdict of
 * verifyNewUpdater with what the row expects. A row supplies a manifest entry, the bytes on disk
 * and the word for what should differ; the test method turns the entry into a whole manifest,
 * reads the digests back out with readEntryDigest and passes them on with the held file. The rows
 * share one file name in the temporary folder, so each run replaces the bytes of the one before. A
 * last test covers a manifest that has no entry for the updater.
 */
#include "heldfile.h"
#include "manifestcheck.h"
#include "publisherpin.h"
#include "updaterverification.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Gives lower-case digits, as toHex does; a row that needs the other case calls toUpper on the
// result.
QByteArray hex(const QByteArray &bytes, QCryptographicHash::Algorithm algorithm)
{
    return QCryptographicHash::hash(bytes, algorithm).toHex();
}

} // namespace

// The new updater against the manifest's entry for it, read through the hold: the entry's
// size and MD5, and its SHA-256 where it has one. An unsigned running updater pins no
// publisher, so the digests decide alone here; the publisher's part is the session's test.
class TestUpdaterVerification : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void comparedWithTheListedEntry_data()
    {
        // Both texts are 28 bytes long. With equal sizes the size check cannot tell them apart, so
        // a refusal of the older one must come from a digest; the QVERIFY below guards this when a
        // text is edited.
        const QByteArray updater = "the new updater, as released";
        const QByteArray older = "the older updater, same size";
        QVERIFY(updater.size() == older.size());
        const QByteArray md5 = hex(updater, QCryptographicHash::Md5);
        const QByteArray sha256 = hex(updater, QCryptographicHash::Sha256);
        const QByteArray size = QByteArray::number(updater.size());

        QTest::addColumn<QByteArray>("entry"); // the manifest's entry for /Update.exe
        QTest::addColumn<QByteArray>("held");  // the file in Update.exe's place
        QTest::addColumn<QString>("differs");  // empty: accepted
        QTest::newRow("MD5 only: the listed file")
            << "{\"Path\":\"/Update.exe\",\"Hash\":\"" + md5 + "\",\"Size\":" + size + "}"
            << updater << "";
        QTest::newRow("MD5 only: another of the same size")
            << "{\"Path\":\"/Update.exe\",\"Hash\":\"" + md5 + "\",\"Size\":" + size + "}"
            << older << "MD5";
        QTest::newRow("with SHA-256: the listed file, in upper case and another letter case")
            << "{\"Path\":\"/update.EXE\",\"Hash\":\"" + md5.toUpper() + "\",\"Size\":" + size +
                   ",\"Sha256\":\"" + sha256.toUpper() + "\"}"
            << updater << "";
        // Size and MD5 fit the held file here, so acceptance would mean that the SHA-256 was
        // ignored. The refusal has to name SHA-256.
        QTest::newRow("with SHA-256: the MD5 matches, the SHA-256 is another file's")
            << "{\"Path\":\"/Update.exe\",\"Hash\":\"" + md5 + "\",\"Size\":" + size +
                   ",\"Sha256\":\"" + hex(older, QCryptographicHash::Sha256) + "\"}"
            << updater << "SHA-256";
        // The held file has 29 bytes against the listed 28. Its MD5 differs as well, so the row
        // also fixes that the size is what gets reported.
        QTest::newRow("another size")
            << "{\"Path\":\"/Update.exe\",\"Hash\":\"" + md5 + "\",\"Size\":" + size + "}"
            << updater + "!" << "size";
        // An unsigned manifest's Sha256 is not checked for its form: one of another form is
        // no digest, and the MD5 decides.
        QTest::newRow("a Sha256 of another form: the MD5 decides")
            << "{\"Path\":\"/Update.exe\",\"Hash\":\"" + md5 + "\",\"Size\":" + size +
                   ",\"Sha256\":\"abc\"}"
            << updater << "";
    }
    void comparedWithTheListedEntry()
    {
        QFETCH(QByteArray, entry);
        QFETCH(QByteArray, held);
        QFETCH(QString, differs);
        // The unrelated entry /a comes first, so the reader has to find the updater by its path
        // and not by its position.
        const QByteArray json = "{\"root\":\"https://server/app\",\"files\":[{\"Path\":\"/a\","
                                "\"Hash\":\"0123456789abcdef0123456789abcdef\",\"Size\":1}," +
                                entry + "]}";
        EntryDigest listed;
        QVERIFY(readEntryDigest(json, "/update.exe", &listed));
        const QString path = m_dir.filePath("Update.exe");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                file.write(held) == held.size());
        // QFile buffers its writes. Closing puts the bytes on disk before the hold opens the same
        // path, and gives up the write handle.
        file.close();
        winsys::HeldFile updater;
        QCOMPARE(updater.holdInPlace(QDir::toNativeSeparators(path).toStdWString()), 0ul);

        // The expected refusal is Digest in every row that differs, whichever of size, MD5 or
        // SHA-256 it was; the reason text alone tells them apart.
        const UpdaterVerdict verdict = verifyNewUpdater(updater, listed, PublisherPin());
        if (differs.isEmpty()) {
            QCOMPARE(verdict.refusal, UpdaterVerdict::None);
            QCOMPARE(verdict.reason, QString());
            return;
        }
        QCOMPARE(verdict.refusal, UpdaterVerdict::Digest);
        QCOMPARE(verdict.reason,
                 "The new updater is not the one the manifest lists (" + differs + " differs).");
    }

    // The listed path begins with the updater's name but goes on with ".old". A comparison by
    // prefix would find it; the whole path has to match, apart from letter case.
    void notListed()
    {
        EntryDigest listed;
        QVERIFY(!readEntryDigest("{\"root\":\"https://server/app\",\"files\":[{\"Path\":"
                                 "\"/Update.exe.old\",\"Hash\":\"0123456789abcdef0123456789abcdef"
                                 "\",\"Size\":1}]}",
                                 "/update.exe", &listed));
    }
};

QTEST_GUILESS_MAIN(TestUpdaterVerification)
#include "tst_updaterverification.moc"
