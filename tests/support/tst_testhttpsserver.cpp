/*
 * Starts a local HTTPS server with scripted routes, fetches them through Qt's network client and
 * compares what arrived with what was scripted. The certificates are made once before the tests
 * and shared by them, while each test starts a server of its own, so routes and counters begin
 * afresh. The get helper turns each request into a plain Result, waiting in an event loop on the
 * test's thread while the server answers on its own thread.
 */
#include "testhttpsserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

// The server that the download tests rely on: if it quietly served something else than it
// was told, those tests would prove nothing.
class TestTestHttpsServer : public QObject
{
    Q_OBJECT

private:
    // Declared before the certificates so that it is destroyed after them; get reads the CA file
    // from this folder on every call.
    QTemporaryDir m_dir;
    TestCertificates m_certificates;

    struct Result
    {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        int status = 0;
        QByteArray body;
        QByteArray location;
        // A QVariant, so that a missing Content-Length (invalid) can be told from a length of 0.
        QVariant length;
        QByteArray connection;
    };

    // A request on its own client, or on one that keeps its connections across requests.
    Result get(const QString &url, QNetworkAccessManager *client = nullptr)
    {
        // Without a client passed in, the connection pool dies with this call, so the next request
        // has to connect anew.
        QNetworkAccessManager own;
        QNetworkAccessManager &nam = client ? *client : own;
        QNetworkRequest request{QUrl(url)};
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Adds the test CA for this request alone; host name and chain are still verified, which
        // badCertificatesFailVerification relies on.
        tls.addCaCertificates(QSslCertificate::fromPath(m_certificates.caFile()));
        request.setSslConfiguration(tls);
        // If redirects were followed, /moved would end as the 200 of /a and its Location would be
        // lost.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = nam.get(request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The outcome is not checked here: after 10 seconds without an end, the fields hold
        // whatever has arrived, and error may still be NoError.
        finished.wait(10000);
        Result result;
        result.error = reply->error();
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        result.body = reply->readAll();
        result.location = reply->rawHeader("Location");
        result.length = reply->header(QNetworkRequest::ContentLengthHeader);
        result.connection = reply->rawHeader("Connection");
        // Must come before the return, since own, the reply's parent, is destroyed there.
        delete reply;
        return result;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_certificates.create(m_dir.filePath("certs"), &error), qPrintable(error));
    }

    void routes()
    {
        TestHttpsServer server;
        QString error;
        QVERIFY2(server.start(m_certificates, TestCertificates::Server::Trusted, &error),
                 qPrintable(error));
        server.setRoute("/a", TestRoute::bytes("hello"));
        server.setRoute("/moved", TestRoute::redirect(302, server.url("/a").toUtf8()));
        TestRoute noLength = TestRoute::bytes("streamed");
        noLength.length = TestRoute::Length::None;
        server.setRoute("/nolength", noLength);
        TestRoute trickle = TestRoute::bytes(QByteArray(100, 'x'));
        // 100 bytes in pieces of 30 go out as 30, 30, 30 and 10, so the short last piece is
        // covered too.
        trickle.trickleBytes = 30;
        trickle.trickleIntervalMs = 10;
        server.setRoute("/trickle", trickle);

        Result ok = get(server.url("/a"));
        QCOMPARE(ok.error, QNetworkReply::NoError);
        QCOMPARE(ok.body, QByteArray("hello"));
        QCOMPARE(ok.length.toLongLong(), 5);

        QCOMPARE(get(server.url("/missing")).status, 404);

        Result moved = get(server.url("/moved"));
        QCOMPARE(moved.status, 302);
        QCOMPARE(moved.location, server.url("/a").toUtf8());

        Result streamed = get(server.url("/nolength"));
        QCOMPARE(streamed.body, QByteArray("streamed"));
        QVERIFY(!streamed.length.isValid());

        QCOMPARE(get(server.url("/trickle")).body, QByteArray(100, 'x'));
        // One request, although /moved points at /a: the redirect was reported and not followed.
        QCOMPARE(server.requestCount("/a"), 1);
    }

    void connectionsAreKeptUnlessClosing_data()
    {
        QTest::addColumn<bool>("closing");
        QTest::addColumn<int>("connections");
        QTest::newRow("kept by default") << false << 1;
        QTest::newRow("closing") << true << 3;
    }
    void connectionsAreKeptUnlessClosing()
    {
        QFETCH(bool, closing);
        QFETCH(int, connections);
        TestHttpsServer server;
        QVERIFY(server.start(m_certificates));
        server.setClosing(closing);
        server.setRoute("/a", TestRoute::bytes("hello"));
        // Shared by all three requests; with a client per request both rows would count 3
        // connections.
        QNetworkAccessManager client;
        for (int i = 0; i < 3; ++i) {
            const Result result = get(server.url("/a"), &client);
            QCOMPARE(result.body, QByteArray("hello"));
            QCOMPARE(result.connection, closing ? QByteArray("close") : QByteArray());
        }
        QCOMPARE(server.acceptedConnections(), connections);
    }

    void cutBodiesAreShort()
    {
        TestHttpsServer server;
        QVERIFY(server.start(m_certificates));
        TestRoute cut = TestRoute::bytes(QByteArray(1000, 'y'));
        cut.cutAfter = 100;
        server.setRoute("/cut", cut);
        // The server's list holds routes by value, so this change leaves /cut with its orderly
        // close.
        cut.cut = TestRoute::Cut::Reset;
        server.setRoute("/reset", cut);
        for (const char *path : {"/cut", "/reset"}) {
            const Result result = get(server.url(path));
            QVERIFY2(result.error != QNetworkReply::NoError, path);
            // An upper bound, because a reset may discard bytes that were already sent.
            QVERIFY(result.body.size() <= 100);
        }
    }

    // Sent piece by piece, whole, with its length, on a connection kept for the next request.
    void repeatedBodiesAreSentWhole()
    {
        TestHttpsServer server;
        QVERIFY(server.start(m_certificates));
        TestRoute repeated = TestRoute::bytes("0123456789");
        repeated.status = 404;
        // 3145735 bytes: 314573 whole copies of the ten digits, then "01234", so the last copy is
        // cut short.
        repeated.repeatedTo = 3 * 1024 * 1024 + 7;
        server.setRoute("/big", repeated);
        server.setRoute("/a", TestRoute::bytes("hello"));
        QNetworkAccessManager client;
        const Result result = get(server.url("/big"), &client);
        QCOMPARE(result.status, 404);
        QCOMPARE(result.length.toLongLong(), repeated.repeatedTo);
        QCOMPARE(result.body.size(), int(repeated.repeatedTo));
        QVERIFY(result.body ==
                repeated.body.repeated(int(repeated.repeatedTo / 10) + 1).left(result.body.size()));
        QCOMPARE(result.connection, QByteArray());
        QCOMPARE(get(server.url("/a"), &client).body, QByteArray("hello"));
        // A body longer or shorter than its announced length would spoil the reuse of this
        // connection for /a.
        QCOMPARE(server.acceptedConnections(), 1);
        // The 5 are the bytes of "hello"; the counter runs on across both responses.
        QCOMPARE(server.bodyBytesSent(), repeated.repeatedTo + 5);
    }

    void badCertificatesFailVerification_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("other host name") << int(TestCertificates::Server::WrongHost);
        QTest::newRow("untrusted CA") << int(TestCertificates::Server::Untrusted);
    }
    void badCertificatesFailVerification()
    {
        QFETCH(int, which);
        TestHttpsServer server;
        QVERIFY(server.start(m_certificates, TestCertificates::Server(which)));
        server.setRoute("/a", TestRoute::bytes("hello"));
        const Result result = get(server.url("/a"));
        // The handshake fails before any HTTP is exchanged, so no body can have arrived.
        QCOMPARE(result.error, QNetworkReply::SslHandshakeFailedError);
        QVERIFY(result.body.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTestHttpsServer)
#include "tst_testhttpsserver.moc"
