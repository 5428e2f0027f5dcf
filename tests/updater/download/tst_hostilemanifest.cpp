// A manifest comes from the network. Whatever a path in it tries, in whatever spelling, the
// pass must refuse the manifest before it writes a byte or asks the server for a file: the
// installation, and the folder around it, stay exactly as they were.
#include "downloadmanager.h"
#include "httpstest.h"
#include "testhttpsserver.h"
#include "updatertestenv.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QMap>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

class TestHostileManifest : public HttpsTest
{
    Q_OBJECT

private:
    QTranslator m_translator;

    QString parentDir() const { return m_dir.filePath("parent"); }
    QString installDir() const { return m_dir.filePath("parent/install"); }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }

    // Every entry under the folder, hidden ones included, with its bytes ("<dir>" for a
    // folder) and its modification time.
    static QMap<QString, QByteArray> snapshot(const QString &dir)
    {
        QMap<QString, QByteArray> entries;
        QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            QByteArray content = info.lastModified().toString(Qt::ISODateWithMs).toUtf8() + ' ';
            if (info.isDir()) {
                content += "<dir>";
            } else {
                QFile file(path);
                content += file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>";
            }
            entries.insert(QDir(dir).relativeFilePath(path), content);
        }
        return entries;
    }

    QByteArray manifest(const QList<QByteArray> &pathsAsJson) const
    {
        const QByteArray hash =
            QCryptographicHash::hash("new content", QCryptographicHash::Md5).toHex();
        QByteArray entries;
        for (const QByteArray &path : pathsAsJson)
            entries += (entries.isEmpty() ? "" : ",") + QByteArray("{\"Path\":") + path +
                       ",\"Hash\":\"" + hash + "\",\"Size\":11}";
        return "{\"root\":\"" + m_server.url("/release").toUtf8() + "\",\"files\":[" + entries +
               "]}";
    }

private slots:
    void initTestCase()
    {
        QVERIFY(updatertestenv::startUpdaterLog(m_translator));

        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(startHttps(&error), qPrintable(error));
        QVERIFY2(updatertestenv::trustAndStartCurl(m_certificates, &error), qPrintable(error));

        // Targets a path could aim at, inside and outside the installation. Every one would
        // be downloaded if the manifest were taken, since none holds "new content".
        writeFile(parentDir() + "/outside.txt", "outside");
        writeFile(parentDir() + "/sibling/x.dll", "sibling");
        writeFile(installDir() + "/update.exe", "old updater");
        writeFile(installDir() + "/bin/core.dll", "old core");
        writeFile(installDir() + "/.hidden", "hidden");
        // Anything the server is asked for is answered, so that a slipped request would
        // also write a file.
        for (const char *path : {"/release/outside.txt", "/release/update.exe"})
            m_server.setRoute(path, TestRoute::bytes("new content"));
    }

    void cleanupTestCase()
    {
        m_server.stop();
        updatertestenv::stopCurl();
        updatertestenv::stopUpdaterLog();
    }

    void refusedBeforeAnyWrite_data()
    {
        // The path exactly as it stands in the JSON text, escapes included.
        QTest::addColumn<QByteArray>("path");
        const QList<QPair<const char *, QByteArray>> rows = {
            {"parent step", "\"/../outside.txt\""},
            {"parent step deeper", "\"/bin/../../outside.txt\""},
            {"parent step at the end", "\"/bin/..\""},
            {"lone parent", "\"/..\""},
            {"relative parent", "\"../outside.txt\""},
            {"relative name", "\"outside.txt\""},
            {"current step", "\"/./update.exe\""},
            {"empty segment", "\"/bin//core.dll\""},
            {"double slash start (network path)", "\"//server/share/x.dll\""},
            {"trailing slash", "\"/bin/\""},
            {"lone slash", "\"/\""},
            {"empty", "\"\""},
            {"backslash parent", "\"\\\\..\\\\outside.txt\""},
            {"mixed slashes", "\"/..\\\\outside.txt\""},
            {"backslash inside", "\"/bin\\\\..\\\\..\\\\outside.txt\""},
            {"device path", "\"\\\\\\\\?\\\\C:\\\\outside.txt\""},
            {"UNC path", "\"\\\\\\\\server\\\\share\\\\x.dll\""},
            {"drive letter", "\"C:/Windows/x.dll\""},
            {"drive letter after slash", "\"/C:/Windows/x.dll\""},
            {"drive-relative", "\"/c:outside.txt\""},
            {"drive letter backslash", "\"C:\\\\outside.txt\""},
            {"home", "\"~/outside.txt\""},
            {"encoded dots", "\"/%2e%2e/outside.txt\""},
            {"encoded dots upper", "\"/%2E%2E%2Foutside.txt\""},
            {"encoded slash", "\"/..%2foutside.txt\""},
            {"double encoded", "\"/%252e%252e/outside.txt\""},
            {"encoded backslash", "\"/..%5coutside.txt\""},
            {"trailing space", "\"/update.exe \""},
            {"dots then space", "\"/.. /outside.txt\""},
            {"space segment", "\"/ /outside.txt\""},
            {"trailing tab", "\"/update.exe\\t\""},
            {"trailing line break", "\"/update.exe\\n\""},
            {"carriage return", "\"/update.exe\\r\""},
            {"NUL cut", "\"/update.exe\\u0000/../../outside.txt\""},
            {"NUL at end", "\"/update.exe\\u0000\""},
            {"fullwidth dots", "\"/\\uff0e\\uff0e/outside.txt\""},
            {"one-dot leaders", "\"/\\u2024\\u2024/outside.txt\""},
            {"division slash", "\"/..\\u2215outside.txt\""},
            {"fullwidth solidus", "\"/..\\uff0foutside.txt\""},
            {"fullwidth reverse solidus", "\"/..\\uff3coutside.txt\""},
            {"combining dot", "\"/.\\u0307./outside.txt\""},
            {"non-ASCII letter", "\"/upd\\u0430te.exe\""},
            {"lone surrogate", "\"/\\ud800/x.dll\""},
            {"alternate data stream", "\"/update.exe:evil\""},
            {"wildcard", "\"/*.exe\""},
            {"query", "\"/update.exe?x=/../../outside.txt\""},
            {"not a string", "[\"/../outside.txt\"]"},
            // Names Windows reads as another: without its trailing dots, /update.exe. is the
            // updater itself, which the full pass must never reach.
            {"trailing dot", "\"/update.exe.\""},
            {"trailing dots, other case", "\"/Update.EXE...\""},
            {"folder with a trailing dot", "\"/bin./core.dll\""},
            {"three dots", "\"/...\""},
            // Device names: a write would go to a console, a port or nowhere.
            {"device", "\"/CON\""},
            {"device, lower case", "\"/nul\""},
            {"device with an extension", "\"/COM1.dll\""},
            {"printer port with an extension", "\"/lpt9.txt\""},
            {"device in a folder", "\"/bin/con.txt\""},
            {"device as a folder", "\"/AUX/x.dll\""},
            {"device with a folder's extension", "\"/con.d/x.dll\""},
            {"port 0", "\"/com0.dat\""},
            {"console input", "\"/CONIN$\""},
            {"superscript port", "\"/LPT\\u00b2.txt\""},
        };
        for (const auto &row : rows)
            QTest::newRow(row.first) << row.second;
    }

    // Each spelling once as a file entry (full pass) and once as a required path (first pass).
    void refusedBeforeAnyWrite()
    {
        QFETCH(QByteArray, path);
        const QMap<QString, QByteArray> before = snapshot(parentDir());
        m_server.clearRoutes();
        for (const char *route : {"/release/outside.txt", "/release/update.exe"})
            m_server.setRoute(route, TestRoute::bytes("new content"));

        struct Variant
        {
            QByteArray json;
            QStringList required;
        };
        QList<Variant> variants = {{manifest({"\"/update.exe\"", path}), {}}};
        const QJsonDocument asRequired = QJsonDocument::fromJson("[" + path + "]");
        if (asRequired.isArray() && asRequired.array().at(0).isString())
            variants.append({manifest({"\"/update.exe\""}),
                             {"/update.exe", asRequired.array().at(0).toString()}});

        for (const Variant &variant : variants) {
            DownloadManager manager;
            QSignalSpy failed(&manager, &DownloadManager::error);
            QSignalSpy ready(&manager, &DownloadManager::prepareReady);
            QSignalSpy latest(&manager, &DownloadManager::alreadyLatest);
            connect(&manager, &DownloadManager::prepareReady, &manager, &DownloadManager::start);
            manager.loadManifest(variant.json, installDir(), variant.required);
            // The refusal is synchronous; whatever might have been queued still gets its turn.
            QCOMPARE(failed.size(), 1);
            QCoreApplication::processEvents();
            QCOMPARE(ready.size(), 0);
            QCOMPARE(latest.size(), 0);
            QCOMPARE(manager.taskCount(), 0);
            manager.stop();
        }
        QCOMPARE(m_server.requests().size(), 0);
        QCOMPARE(snapshot(parentDir()), before);
    }

    // The fixture can see a write: the same manifest with a plain path does change the files.
    void plainPathIsDownloaded()
    {
        m_server.clearRoutes();
        m_server.setRoute("/release/update.exe", TestRoute::bytes("new content"));
        const QMap<QString, QByteArray> before = snapshot(parentDir());
        DownloadManager manager;
        QSignalSpy done(&manager, &DownloadManager::allDone);
        connect(&manager, &DownloadManager::prepareReady, &manager, &DownloadManager::start);
        g_nErrCount = 0;
        manager.loadManifest(manifest({"\"/update.exe\""}), installDir(), {"/update.exe"});
        QVERIFY(done.wait(30000));
        QCOMPARE(g_nErrCount, 0);
        QCOMPARE(m_server.requestCount("/release/update.exe"), 1);
        QVERIFY(snapshot(parentDir()) != before);
        // Staged for the hand-over to the new updater, which takes its name itself.
        QFile file(installDir() + "/update.exe.~tmp");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("new content"));
    }
};

QTEST_GUILESS_MAIN(TestHostileManifest)
#include "tst_hostilemanifest.moc"
