// Patches made and applied with the updater's own code: what comes out is the new file
// exactly, a shared stretch costs next to nothing, and a patch applied to anything but its
// own old file, or damaged on the way, is refused rather than turned into a wrong file.
#include "zstdpatch.h"

#include "testdata.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace testdata;

class TestZstdPatch : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Makes the patch from old to now and returns its size, or -1.
    qint64 makePatch(const QByteArray &old, const QByteArray &now, const QString &patch)
    {
        if (!writeFile(path("old"), old) || !writeFile(path("new"), now))
            return -1;
        QString reason;
        if (!zstdpatch::make(path("old"), path("new"), patch, 19, &reason)) {
            qWarning() << reason;
            return -1;
        }
        return QFileInfo(patch).size();
    }

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("old");
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<qint64>("largestPatch");

        const QByteArray base = randomBytes(2 * 1024 * 1024, 1);
        QByteArray edited = base;
        for (int i = 0; i < 20; ++i) // 20 scattered changes of 64 bytes
            edited.replace(i * 100000 + 777, 64, randomBytes(64, 100 + i));
        QTest::newRow("scattered edits") << base << edited << qint64(20 * 1024);
        QTest::newRow("grown at both ends")
            << base << randomBytes(4096, 2) + base + randomBytes(4096, 3) << qint64(16 * 1024);
        QTest::newRow("shrunk") << base << base.mid(1000, base.size() / 2) << qint64(1024);
        // Nothing shared: the patch is about the new file's size, and still right.
        QTest::newRow("unrelated")
            << randomBytes(4096, 4) << randomBytes(8192, 5) << qint64(8192 + 1024);
        QTest::newRow("from an empty file") << QByteArray() << randomBytes(100, 6) << qint64(1024);
    }
    void roundTrip()
    {
        QFETCH(QByteArray, old);
        QFETCH(QByteArray, now);
        QFETCH(qint64, largestPatch);
        const qint64 size = makePatch(old, now, path("p.zst"));
        QVERIFY(size > 0);
        QVERIFY2(size <= largestPatch, qPrintable(QString::number(size)));
        QString digest;
        QString reason;
        QVERIFY2(
            zstdpatch::apply(path("old"), path("p.zst"), path("out"), now.size(), &digest, &reason),
            qPrintable(reason));
        QCOMPARE(readFile(path("out")), now);
        QCOMPARE(digest, md5(now));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason"); // a part of it
        QTest::newRow("another old file") << "old"
                                          << "does not decode";
        QTest::newRow("a byte of the patch flipped") << "flip"
                                                     << "does not decode";
        QTest::newRow("patch cut short") << "cut"
                                         << "does not decode";
        QTest::newRow("empty patch") << "empty"
                                     << "empty";
        QTest::newRow("wrong size expected") << "size"
                                             << "makes";
        QTest::newRow("old file missing") << "missing"
                                          << "cannot open";
    }
    void refusals()
    {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        const QByteArray old = randomBytes(300 * 1024, 7);
        QByteArray now = old;
        now.replace(5000, 100, randomBytes(100, 8));
        QVERIFY(makePatch(old, now, path("p.zst")) > 0);
        QByteArray patch = readFile(path("p.zst"));
        qint64 expected = now.size();
        if (damage == "old") {
            QByteArray other = old;
            other[200000] = char(other[200000] ^ 1);
            QVERIFY(writeFile(path("old"), other));
        } else if (damage == "flip") {
            patch[patch.size() / 2] = char(patch[patch.size() / 2] ^ 0x20);
        } else if (damage == "cut") {
            patch.chop(10);
        } else if (damage == "empty") {
            patch.clear();
        } else if (damage == "size") {
            expected = now.size() + 1;
        } else if (damage == "missing") {
            QVERIFY(QFile::remove(path("old")));
        }
        QVERIFY(writeFile(path("p.zst"), patch));
        QString digest = "stale";
        QString why;
        QVERIFY(
            !zstdpatch::apply(path("old"), path("p.zst"), path("out"), expected, &digest, &why));
        QCOMPARE(digest, QString());
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    // The decoder works a piece at a time and looks at the stop flag between pieces, so a
    // stop never waits for a whole large file to be decoded.
    void stopEndsDecoding_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("running") << false;
        QTest::newRow("stopped") << true;
    }
    void stopEndsDecoding()
    {
        QFETCH(bool, stopped);
        const QByteArray old = randomBytes(1024 * 1024, 9);
        QByteArray now = old + old; // mostly references: a small patch, much to decode
        now.replace(100, 10, "0123456789");
        QVERIFY(makePatch(old, now, path("p.zst")) > 0);
        const std::atomic<int> stop{stopped ? 1 : 0};
        QString digest;
        QString why;
        QCOMPARE(zstdpatch::apply(path("old"), path("p.zst"), path("out"), now.size(), &digest,
                                  &why, &stop),
                 !stopped);
        QCOMPARE(why, stopped ? QStringLiteral("stopped") : QString());
        QCOMPARE(digest, stopped ? QString() : md5(now));
    }

    void addressSpaceOfA32BitProcess()
    {
        const qint64 mib = 1024 * 1024;
        QVERIFY(zstdpatch::fitsAddressSpace(100 * mib, 10 * mib, 100 * mib));
        // Two 512 MiB files fit only where the address space is not 32 bits wide.
        QCOMPARE(zstdpatch::fitsAddressSpace(512 * mib, mib, 512 * mib), sizeof(void *) > 4);
    }
};

QTEST_GUILESS_MAIN(TestZstdPatch)
#include "tst_zstdpatch.moc"
