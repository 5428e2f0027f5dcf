// The files a transfer keeps between attempts: the record beside kept bytes says which
// version of which file they are, a damaged record is not one, and at the start of a pass
// whatever the release no longer wants goes.
#include "partialdownload.h"

#include "testdata.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

using namespace testdata;

class TestPartialDownload : public QObject
{
    Q_OBJECT

private slots:
    void records_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("read");
        QTest::addColumn<qint64>("size");
        const QByteArray tail =
            ", \"Hash\": \"00112233445566778899aabbccddeeff\", \"Validator\": \"\\\"v1\\\"\"}";
        QTest::newRow("whole number") << "{\"Size\": 65536" + tail << true << qint64(65536);
        QTest::newRow("zero") << "{\"Size\": 0" + tail << true << qint64(0);
        QTest::newRow("fraction") << "{\"Size\": 65536.5" + tail << false << qint64(0);
        QTest::newRow("negative") << "{\"Size\": -1" + tail << false << qint64(0);
        QTest::newRow("beyond any integer") << "{\"Size\": 1e300" + tail << false << qint64(0);
        QTest::newRow("beyond 64 bits") << "{\"Size\": 18446744073709551616" + tail << false
                                        << qint64(0);
        QTest::newRow("text") << "{\"Size\": \"65536\"" + tail << false << qint64(0);
        QTest::newRow("missing") << QByteArray("{\"Hash\": \"x\"}") << false << qint64(0);
        QTest::newRow("not JSON") << QByteArray("Size=65536") << false << qint64(0);
        QTest::newRow("an array") << QByteArray("[65536]") << false << qint64(0);
    }
    void records()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, read);
        QFETCH(qint64, size);
        partialdownload::Record record;
        QCOMPARE(partialdownload::parseRecord(bytes, &record), read);
        if (read) {
            QCOMPARE(record.size, size);
            QCOMPARE(record.validator, QByteArray("\"v1\""));
        }
    }

    // A date stands in If-Range only for a server that names no entity tag at all.
    void validators_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("lastModified");
        QTest::addColumn<QByteArray>("validator");
        const QByteArray date = "Tue, 15 Nov 1994 12:45:26 GMT";
        QTest::newRow("strong tag") << QByteArray("\"v1\"") << date << QByteArray("\"v1\"");
        QTest::newRow("weak tag and a date") << QByteArray("W/\"v1\"") << date << QByteArray();
        QTest::newRow("weak tag alone") << QByteArray("W/\"v1\"") << QByteArray() << QByteArray();
        QTest::newRow("unquoted tag and a date") << QByteArray("v1") << date << QByteArray();
        QTest::newRow("date alone") << QByteArray() << date << date;
        QTest::newRow("nothing") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("tag with a line break")
            << QByteArray("\"v1\r\nX: y\"") << QByteArray() << QByteArray();
    }
    void validators()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, lastModified);
        QFETCH(QByteArray, validator);
        QCOMPARE(partialdownload::validatorOf(etag, lastModified), validator);
    }

    // At the start of a pass: what an earlier run left for files now current or no longer
    // listed goes, and so do records for another version and patch bytes no patch wants;
    // what a task can still resume stays.
    void staleTransferFilesGo()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const qint64 size = 100 * 1024;
        const QString hash = md5("file");
        const QString patchHash = md5("patch");
        const QString compressedHash = md5("compressed");
        const auto leave = [&](const QString &target, const QString &suffix, qint64 forSize,
                               const QString &forHash) {
            const QString temporary = root + target + suffix;
            QVERIFY(writeFile(temporary, QByteArray(1000, 'x')));
            QVERIFY(partialdownload::writeRecord(temporary, {forSize, forHash, "\"v1\""}));
        };
        // Current now (patched in an earlier run): its whole-file bytes are of no use.
        leave("/bin/current.dll", ".~tmp", size, hash);
        // No longer listed.
        leave("/old/gone.dll", ".~tmp", size, hash);
        QVERIFY(writeFile(root + "/old/gone.dll.~patched", "half"));
        // A task: its own bytes stay, another version's go.
        leave("/bin/task.dll", ".~tmp", size, hash);
        leave("/bin/task.dll", ".~patch", 5000, md5("another patch"));
        leave("/Bin/Other.dll", ".~tmp", size + 1, hash);
        // A task with its patch and compressed copy: all kept.
        leave("/res/pack.bin", ".~tmp", size, hash);
        leave("/res/pack.bin", ".~patch", 5000, patchHash);
        leave("/res/pack.bin", ".~zst", 7000, compressedHash);
        // A compressed copy where none is offered any more, and one of another version.
        leave("/bin/task.dll", ".~zst", 7000, compressedHash);
        leave("/res/data.bin", ".~zst", 7000, md5("an older compressed copy"));
        // Not ours.
        QVERIFY(writeFile(root + "/bin/current.dll", "current"));
        QVERIFY(writeFile(root + "/bin/task.dll_Old", "old"));

        QHash<QString, partialdownload::Wanted> wanted;
        wanted.insert("/bin/task.dll", {size, hash, 0, QString()});
        wanted.insert("/bin/other.dll", {size, hash, 0, QString()});
        wanted.insert("/res/pack.bin", {size, hash.toUpper(), 5000, patchHash, 7000, compressedHash});
        wanted.insert("/res/data.bin", {size, hash, 0, QString(), 7000, compressedHash});
        QCOMPARE(partialdownload::removeStale(root, wanted), 13);

        QStringList left;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            left << it.next().mid(root.size());
        left.sort();
        QCOMPARE(left, QStringList({"/bin/current.dll", "/bin/task.dll.~resume",
                                    "/bin/task.dll.~tmp", "/bin/task.dll_Old",
                                    "/res/pack.bin.~patch", "/res/pack.bin.~patch.~resume",
                                    "/res/pack.bin.~resume", "/res/pack.bin.~tmp",
                                    "/res/pack.bin.~zst", "/res/pack.bin.~zst.~resume"}));
        QCOMPARE(partialdownload::resumableBytes(root + "/bin/task.dll.~tmp", size, hash),
                 qint64(1000));
    }
};

QTEST_GUILESS_MAIN(TestPartialDownload)
#include "tst_partialdownload.moc"
