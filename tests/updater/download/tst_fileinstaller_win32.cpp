// The replacement of a library that a running client has loaded, on Windows: the file can be
// neither replaced nor deleted, only renamed; the updater patches from it, moves it aside, puts
// the new file in its place and leaves the old one to the next boot.
#include "fileinstaller.h"

#include "bootdeletions.h"
#include "testdata.h"
#include "zstdpatch.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestFileInstaller : public QObject
{
    Q_OBJECT

private slots:
    void replacesALibraryThatAnotherProcessHasLoaded()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString target = root.filePath(QStringLiteral("Vantor 客户端/sample.dll"));
        const QString old = target + QStringLiteral("_Old");
        const QByteArray installed = testdata::readFile(QStringLiteral(SAMPLE_LIBRARY));
        QVERIFY(installed.startsWith("MZ"));
        QVERIFY(testdata::writeFile(target, installed));
        // Bytes after the image keep it loadable and make it another file.
        const QByteArray update = installed + QByteArray("new release");
        const QString temporary = root.filePath(QStringLiteral("download.tmp"));

        QProcess holder;
        holder.start(QStringLiteral(HOLD_LIBRARY), {QDir::toNativeSeparators(target)});
        QVERIFY2(holder.waitForStarted(), qPrintable(holder.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(target + QStringLiteral(".loaded")), 60000);

        // What a loaded library allows on Windows. Wine enforces the same for image mappings.
        QVERIFY2(!QFile::remove(target), "a loaded library cannot be deleted");
        QVERIFY(!bootdeletions::isPendingDeletion(old));

        // The update arrives as a patch from the loaded library: reading it, shared, is
        // all that applying asks of it.
        const QString newFile = root.filePath(QStringLiteral("new.dll"));
        const QString patch = root.filePath(QStringLiteral("sample.dll.zst"));
        QVERIFY(testdata::writeFile(newFile, update));
        QString reason;
        QString digest;
        QVERIFY2(zstdpatch::make(target, newFile, patch, 19, &reason), qPrintable(reason));
        QVERIFY2(zstdpatch::apply(target, patch, temporary, update.size(), &digest, &reason),
                 qPrintable(reason));
        QCOMPARE(testdata::readFile(temporary), update);
        QCOMPARE(digest, testdata::md5(update));
        QCOMPARE(testdata::readFile(target), installed);

        QVERIFY(FileInstaller::system().install(temporary, target));
        QCOMPARE(testdata::readFile(target), update);
        QCOMPARE(testdata::readFile(old), installed);
        QVERIFY(!QFile::exists(temporary));
        QVERIFY(bootdeletions::isPendingDeletion(old));
        // The holder still runs from the old file, which cannot go before it ends.
        QCOMPARE(holder.state(), QProcess::Running);
        QVERIFY(!QFile::remove(old));

        holder.kill();
        QVERIFY(holder.waitForFinished());
    }
};

QTEST_GUILESS_MAIN(TestFileInstaller)
#include "tst_fileinstaller_win32.moc"
