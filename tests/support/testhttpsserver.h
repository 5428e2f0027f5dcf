#pragma once

#include "testcertificates.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

class QThread;
class HttpsServerCore;

// What the server does for one path. The defaults serve `body` with status 200 and an exact
// Content-Length; each field scripts one misbehaviour.
struct TestRoute
{
    enum class Length
    {
        Exact,     // Content-Length = body size
        None,      // no length: the body ends when the connection closes
        Announced, // Content-Length = announcedLength, whatever the body is
    };
    enum class Cut
    {
        Close, // orderly TLS close
        Reset, // TCP reset, no TLS close
        Stall, // keep the connection open and send nothing more
    };

    // How a request for part of the body ("Range: bytes=<from>-") is answered.
    enum class Ranges
    {
        Honour,     // 206 with the rest; 416 past the end; 200 when If-Range names another etag
        Ignore,     // 200 with the whole body
        WrongStart, // 206 whose Content-Range and body start a byte early
        WrongTotal, // 206 with the rest, naming a total one byte too large
        Refuse,     // 416 whatever was asked
        // 206 with the rest whatever If-Range names, as a server or cache that ignores
        // If-Range does, under the route's own etag
        IgnoreIfRange,
    };

    int status = 200;
    QByteArray body;
    QByteArray etag; // sent as ETag when set
    Ranges ranges = Ranges::Honour;
    Length length = Length::Exact;
    qint64 announcedLength = 0;
    qint64 cutAfter = -1; // stop after this many body bytes and do `cut`; -1: whole body
    Cut cut = Cut::Close;
    int failFirst = 0;         // answer the first this many requests for the path with 500
    int delayMs = 0;           // before the status line; -1: never answer at all
    int trickleBytes = 0;      // > 0: send the body in pieces of this size ...
    int trickleIntervalMs = 0; // ... this far apart
    // > 0: the body is sent again and again until this many bytes have gone, 16 KiB a
    // millisecond at most and no faster than the client takes them; its Content-Length
    // (Length::Exact) says so. An answer too large to hold anywhere, which a client must
    // stop reading on its own.
    qint64 repeatedTo = 0;
    QList<QPair<QByteArray, QByteArray>> headers;

    static TestRoute bytes(const QByteArray &body);
    static TestRoute statusOnly(int status);
    static TestRoute redirect(int status, const QByteArray &location);
};
Q_DECLARE_METATYPE(TestRoute)

// A body no client should read to its end (a terabyte, for TestRoute::repeatedTo) ...
constexpr qint64 kEndlessBody = qint64(1) << 40;
// ... and what a client that stops reading it on its own may still have had sent its way
// (the socket buffers of both ends, and with Qt the batch that arrived while its event loop
// was busy): two seconds of it.
constexpr qint64 kStoppedClientBytes = 32 * 1024 * 1024;

// A real HTTPS server on 127.0.0.1 and a free port, on a thread of its own, so that tests
// may block their own thread while it serves. Routes may change while it runs. A connection
// stays open for the next request after each complete response (unless the response has no
// length, or is cut), so that clients that keep connections are exercised; setClosing(true)
// makes every response carry "Connection: close" and end its connection instead.
class TestHttpsServer final : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray path; // as sent, with any query
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    explicit TestHttpsServer(QObject *parent = nullptr);
    ~TestHttpsServer() override;

    // Listens with the chosen certificate of certificates, on a free port unless one is
    // given; false with a reason on failure.
    bool start(const TestCertificates &certificates,
               TestCertificates::Server which = TestCertificates::Server::Trusted,
               QString *error = nullptr, quint16 port = 0);
    void stop();

    quint16 port() const { return m_port; }
    // "https://127.0.0.1:<port>" followed by path.
    QString url(const QString &path = QString()) const;
    // The same address with the scheme http, for redirects that must be refused.
    QString plainUrl(const QString &path = QString()) const;

    // Whether responses close their connection; may change while the server runs and holds
    // for the responses that start afterwards.
    void setClosing(bool closing) { m_closing.store(closing); }
    bool closing() const { return m_closing.load(); }
    // TCP connections accepted since the start.
    int acceptedConnections() const { return m_accepted.load(); }
    void countAcceptedConnection() { m_accepted.fetch_add(1); }
    // Body bytes handed to the network since the start or the last clearRoutes. A repeated
    // body goes out only as the client takes it, so this bounds what a client took of it
    // (give or take what the systems' socket buffers hold).
    qint64 bodyBytesSent() const { return m_bodyBytesSent.load(); }
    void countBodyBytes(qint64 count) { m_bodyBytesSent.fetch_add(count); }

    void setRoute(const QString &path, const TestRoute &route);
    // Scripts the next requests for a path one by one: each takes the next of these routes,
    // and once they are used up the route set by setRoute answers again.
    void queueRoutes(const QString &path, const QList<TestRoute> &routes);
    // Forgets every route and every recorded request.
    void clearRoutes();
    // The route for a path, or a 404 when none is set.
    TestRoute route(const QByteArray &path) const;
    // What answers the next request for a path: the next queued route, or else route(path).
    TestRoute takeRoute(const QByteArray &path);

    QList<Request> requests() const;
    int requestCount(const QString &path) const;
    void recordRequest(const Request &request);
    // Runs what runOnServerThread handed over; called on the server's thread.
    void runPendingWork();

private:
    void runOnServerThread(const std::function<void()> &work);

    mutable std::mutex m_mutex; // a std::mutex: visible to ThreadSanitizer
    std::function<void()> m_pendingWork;
    std::promise<void> *m_pendingDone = nullptr;
    QList<QPair<QByteArray, TestRoute>> m_routes;
    QList<QPair<QByteArray, QList<TestRoute>>> m_queuedRoutes;
    QList<Request> m_requests;
    QThread *m_thread = nullptr;
    HttpsServerCore *m_core = nullptr;
    quint16 m_port = 0;
    std::atomic<bool> m_closing{false};
    std::atomic<int> m_accepted{0};
    std::atomic<qint64> m_bodyBytesSent{0};
};
