#include "downloadworker.h"
#include "installerdownload.h"
#include "testdata.h"
#include "testhttpsserver.h"
#include "trustedca.h"
#include "windowsrootstore.h"

#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtTest>

#include <curl/curl.h>

// What a Windows machine trusts is its root store: without the build's extra CA, both the
// download engine (libcurl, which reads the store itself) and Qt's network access (the
// manifest and the complete installer) must trust a server whose CA is in the store, and only
// then. The test CA goes into the machine's store for the middle of the run and out again at
// the end: the Wine prefix is shared by every test of the tree.
class TestSystemRootStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    TestCertificates m_certificates;
    TestHttpsServer m_server;
    TestHttpsServer m_wrongHost;
    QByteArray m_caDer;
    const QByteArray m_body = testdata::randomBytes(64 * 1024, 5);

    bool caInStore() const
    {
        return windowsrootstore::contains(reinterpret_cast<const unsigned char *>(m_caDer.data()),
                                          size_t(m_caDer.size()));
    }
    unsigned long addCa()
    {
        return windowsrootstore::add(reinterpret_cast<const unsigned char *>(m_caDer.data()),
                                     size_t(m_caDer.size()));
    }
    unsigned long removeCa()
    {
        return windowsrootstore::remove(reinterpret_cast<const unsigned char *>(m_caDer.data()),
                                        size_t(m_caDer.size()));
    }

    // The download engine's verdict: empty when it fetched the file, else its message.
    QString engineFetches(const TestHttpsServer &server)
    {
        const QString install = m_dir.filePath("install");
        QFile::remove(install + "/a.bin");
        DownloadWorker worker(0);
        worker.setLocations(server.url(), install);
        TaskInfo task;
        task.path = "/a.bin";
        task.hash = testdata::md5(m_body);
        task.size = m_body.size();
        QSignalSpy finished(&worker, &DownloadWorker::downloadFinished);
        worker.doDownload(task);
        if (finished.size() != 1)
            return QStringLiteral("<%1 downloadFinished>").arg(finished.size());
        if (!finished.first().at(1).toBool())
            return finished.first().at(2).toString();
        return testdata::readFile(install + "/a.bin") == m_body ? QString()
                                                                : QStringLiteral("<other bytes>");
    }

    // Qt's verdict, through the complete installer's download.
    QString qtFetches(const TestHttpsServer &server)
    {
        const QString target = m_dir.filePath("setup/Vantor_Setup.exe");
        QFile::remove(target);
        InstallerDownload download;
        QSignalSpy finished(&download, &InstallerDownload::finished);
        download.start(QUrl(server.url("/a.bin")), target);
        if (finished.isEmpty() && !finished.wait(20000))
            return QStringLiteral("<no end>");
        if (!finished.first().at(0).toBool())
            return finished.first().at(2).toString();
        return testdata::readFile(target) == m_body ? QString() : QStringLiteral("<other bytes>");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_certificates.create(m_dir.filePath("certs"), &error), qPrintable(error));
        QVERIFY2(m_server.start(m_certificates, TestCertificates::Server::Trusted, &error),
                 qPrintable(error));
        QVERIFY2(m_wrongHost.start(m_certificates, TestCertificates::Server::WrongHost, &error),
                 qPrintable(error));
        m_server.setRoute("/a.bin", TestRoute::bytes(m_body));
        m_wrongHost.setRoute("/a.bin", TestRoute::bytes(m_body));
        m_caDer = QSslCertificate(m_certificates.caPem()).toDer();
        QVERIFY(!m_caDer.isEmpty());
        // As a build without UPDATE_EXTRA_CA_FILE: the store alone decides.
        setExtraCaPem(QByteArray());
        QCOMPARE(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
        QVERIFY(!caInStore());
    }

    void cleanupTestCase()
    {
        // Whatever failed before: the prefix is shared, the CA must not stay trusted in it.
        QCOMPARE(removeCa(), 0ul);
        QVERIFY(!caInStore());
        m_server.stop();
        m_wrongHost.stop();
        curl_global_cleanup();
    }

    // Runs in a process of its own (tests/updater/installer/CMakeLists.txt): neither trusts
    // what the store does not.
    void refusedWithoutTheCaInTheStore()
    {
        QVERIFY(!engineFetches(m_server).isEmpty());
        QVERIFY(!qtFetches(m_server).isEmpty());
        QCOMPARE(m_server.requestCount("/a.bin"), 0);
    }

    // With the CA added while the program runs, as an administrator or a policy would: Qt
    // read the store when its first TLS socket (the test servers') started, so it has to
    // look again.
    void trustedWithTheCaInTheStore()
    {
        QCOMPARE(addCa(), 0ul);
        QVERIFY(caInStore());
        QCOMPARE(engineFetches(m_server), QString());
        QCOMPARE(qtFetches(m_server), QString());
        QCOMPARE(m_server.requestCount("/a.bin"), 2);
    }

    // The store makes the CA trusted, not every name it signs for.
    void otherHostRefusedWithTheCaInTheStore()
    {
        QCOMPARE(addCa(), 0ul);
        QVERIFY(!engineFetches(m_wrongHost).isEmpty());
        QVERIFY(!qtFetches(m_wrongHost).isEmpty());
        QCOMPARE(m_wrongHost.requestCount("/a.bin"), 0);
    }
};

QTEST_GUILESS_MAIN(TestSystemRootStore)
#include "tst_systemrootstore.moc"
