#ifdef _WIN32
// TCP_INFO_v0 (SIO_TCP_INFO) is declared for Windows 10 1703 and later only.
#define NTDDI_VERSION 0x0A000003
#endif

#include "testhttpsserver.h"

#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <future>

#ifdef _WIN32
#include <winsock2.h>

#include <mstcpip.h> // after winsock2.h, whose types it uses
#else
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

TestRoute TestRoute::bytes(const QByteArray &body)
{
    TestRoute route;
    route.body = body;
    return route;
}

TestRoute TestRoute::statusOnly(int status)
{
    TestRoute route;
    route.status = status;
    route.body = "status " + QByteArray::number(status) + "\n";
    return route;
}

TestRoute TestRoute::redirect(int status, const QByteArray &location)
{
    TestRoute route;
    route.status = status;
    // Most servers send a small body with a redirect; clients must not take its length for
    // the length of the file they are redirected to.
    route.body = "<html><body>Moved to <a href=\"" + location + "\">here</a></body></html>\n";
    route.headers.append({"Location", location});
    return route;
}

namespace {

// Bytes of a TCP connection sent but not yet acknowledged by the peer; -1 when the system
// cannot tell.
qint64 unacknowledgedBytes(qintptr descriptor)
{
#ifdef _WIN32
    // Windows 10 1703 and later; Wine (8.0) answers SIO_TCP_INFO with WSAEOPNOTSUPP, and only
    // the reading time below stands between the last byte and the reset. On the loopback
    // interface the data has arrived by then all the same.
    DWORD version = 0;
    TCP_INFO_v0 info = {};
    DWORD returned = 0;
    if (WSAIoctl(SOCKET(descriptor), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                 &returned, nullptr, nullptr) != 0 ||
        returned < sizeof info)
        return -1;
    return info.BytesInFlight;
#else
    int unacknowledged = 0;
    return ::ioctl(int(descriptor), SIOCOUTQ, &unacknowledged) == 0 ? unacknowledged : -1;
#endif
}

// Makes the next close of a socket send a reset (RST) instead of an orderly end (FIN).
void resetOnClose(qintptr descriptor)
{
    // A zero linger time does that, on Windows as on Linux.
    const struct linger reset = {1, 0};
#ifdef _WIN32
    ::setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset),
                 sizeof reset);
#else
    ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
#endif
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// One client connection, living on the server's thread.
class Connection final : public QObject
{
public:
    Connection(QSslSocket *socket, TestHttpsServer *server) : m_socket(socket), m_server(server)
    {
        m_socket->setParent(this);
        connect(m_socket, &QSslSocket::readyRead, this, &Connection::onReadyRead);
        connect(m_socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
        connect(m_socket, &QSslSocket::bytesWritten, this, &Connection::onBytesWritten);
        // Handshake failures are what some tests want; the socket just goes away.
        connect(m_socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), this,
                [this] { m_socket->abort(); });
        connect(m_socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                deleteLater();
        });
    }

private:
    void onReadyRead()
    {
        m_buffer += m_socket->readAll();
        if (!m_answering)
            answerNext();
    }

    // Takes the next complete request head from the buffer, if there is one, and answers it.
    // Request bodies and pipelining beyond this are not part of these tests.
    void answerNext()
    {
        const int end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_answering = true;
        const QByteArray headText = m_buffer.left(end);
        m_buffer.remove(0, end + 4);

        TestHttpsServer::Request request;
        const QList<QByteArray> lines = headText.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        m_server->recordRequest(request);
        QByteArray routePath = request.path;
        const int query = routePath.indexOf('?');
        if (query >= 0)
            routePath.truncate(query);
        m_route = m_server->takeRoute(routePath);
        if (m_server->requestCount(QString::fromUtf8(request.path)) <= m_route.failFirst)
            m_route = TestRoute::statusOnly(500);
        answerRange(request);

        if (m_route.delayMs < 0)
            return; // never answer
        QTimer::singleShot(m_route.delayMs, this, &Connection::sendHead);
    }

    // Turns the route's answer into the answer to a range request, as scripted.
    void answerRange(const TestHttpsServer::Request &request)
    {
        if (!m_route.etag.isEmpty())
            m_route.headers.append({"ETag", m_route.etag});
        QByteArray range;
        QByteArray ifRange;
        for (const auto &header : request.headers) {
            if (header.first.compare("Range", Qt::CaseInsensitive) == 0)
                range = header.second;
            else if (header.first.compare("If-Range", Qt::CaseInsensitive) == 0)
                ifRange = header.second;
        }
        if (m_route.status != 200 || !range.startsWith("bytes=") || !range.endsWith('-') ||
            m_route.ranges == TestRoute::Ranges::Ignore)
            return;
        if (!ifRange.isEmpty() && ifRange != m_route.etag &&
            m_route.ranges != TestRoute::Ranges::IgnoreIfRange)
            return; // another version: the whole body
        bool valid = false;
        qint64 from = range.mid(6, range.size() - 7).toLongLong(&valid);
        const qint64 size = m_route.body.size();
        if (!valid || from >= size || m_route.ranges == TestRoute::Ranges::Refuse) {
            m_route.status = 416;
            m_route.headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
            m_route.body.clear();
            return;
        }
        qint64 total = size;
        if (m_route.ranges == TestRoute::Ranges::WrongStart && from > 0)
            --from;
        if (m_route.ranges == TestRoute::Ranges::WrongTotal)
            ++total;
        m_route.status = 206;
        m_route.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + '-' +
                                                     QByteArray::number(size - 1) + '/' +
                                                     QByteArray::number(total)});
        m_route.body = m_route.body.mid(int(from));
    }

    // The whole body as scripted, repeated or not.
    qint64 bodySize() const
    {
        return m_route.repeatedTo > 0 ? m_route.repeatedTo : m_route.body.size();
    }

    void sendHead()
    {
        m_limit = bodySize();
        if (m_route.cutAfter >= 0)
            m_limit = qMin<qint64>(m_limit, m_route.cutAfter);
        // Only a response whose length tells where it ends, and which is sent whole, can be
        // followed by another on the same connection; every other one ends its connection,
        // as a real server's would.
        const bool delimited =
            m_route.length == TestRoute::Length::Exact ||
            (m_route.length == TestRoute::Length::Announced && m_route.announcedLength == m_limit);
        m_keepOpen = !m_server->closing() && delimited && m_limit == bodySize();

        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_route.status) + ' ' +
                          reasonPhrase(m_route.status) + "\r\n";
        if (!m_keepOpen)
            head += "Connection: close\r\n";
        if (m_route.length == TestRoute::Length::Exact)
            head += "Content-Length: " + QByteArray::number(bodySize()) + "\r\n";
        else if (m_route.length == TestRoute::Length::Announced)
            head += "Content-Length: " + QByteArray::number(m_route.announcedLength) + "\r\n";
        for (const auto &header : qAsConst(m_route.headers))
            head += header.first + ": " + header.second + "\r\n";
        head += "\r\n";
        m_socket->write(head);

        if (m_route.trickleBytes > 0) {
            m_trickle = new QTimer(this);
            connect(m_trickle, &QTimer::timeout, this, [this] { sendBody(m_route.trickleBytes); });
            m_trickle->start(m_route.trickleIntervalMs);
            sendBody(m_route.trickleBytes);
        } else if (m_route.repeatedTo > 0) {
            // Piece by piece, as the network takes them (Qt counts bytes written once they
            // are encrypted), so that a client that stops reading stops the server too; and
            // at most a piece a millisecond, so that what a client has had sent its way when
            // it stops depends on how long it took to notice, not on the machine's speed.
            m_stream = new QTimer(this);
            connect(m_stream, &QTimer::timeout, this, [this] {
                if (m_socket->bytesToWrite() == 0 && m_socket->encryptedBytesToWrite() == 0)
                    sendBody(kStreamPiece);
            });
            m_stream->start(1);
            sendBody(kStreamPiece);
        } else {
            sendBody(m_limit);
        }
    }

    void sendBody(qint64 count)
    {
        qint64 n = qMin(count, m_limit - m_sent);
        while (n > 0 && !m_route.body.isEmpty()) {
            const qint64 offset = m_sent % m_route.body.size();
            const qint64 piece = qMin(n, m_route.body.size() - offset);
            m_socket->write(m_route.body.constData() + offset, piece);
            m_server->countBodyBytes(piece);
            m_sent += piece;
            n -= piece;
        }
        if (m_sent >= m_limit) {
            m_finishing = true;
            for (QTimer **timer : {&m_trickle, &m_stream}) {
                if (*timer) {
                    (*timer)->stop();
                    (*timer)->deleteLater();
                    *timer = nullptr;
                }
            }
        }
        onBytesWritten();
    }

    // Ends the response once everything queued has gone out.
    void onBytesWritten()
    {
        if (!m_finishing || m_socket->bytesToWrite() > 0 || m_ended)
            return;
        m_ended = true;
        if (m_keepOpen) {
            // Ready for the next request on this connection.
            m_answering = false;
            m_finishing = false;
            m_ended = false;
            m_sent = 0;
            m_limit = 0;
            answerNext();
            return;
        }
        const bool cut = m_route.cutAfter >= 0 && m_route.cutAfter < bodySize();
        if (cut && m_route.cut == TestRoute::Cut::Stall)
            return;
        if (cut && m_route.cut == TestRoute::Cut::Reset) {
            resetOnceDelivered(kResetWaitMs);
            return;
        }
        m_socket->disconnectFromHost();
    }

    // A reset makes the peer's system drop what it has received but its program has not yet
    // read; and a client that sees a kept connection die before any byte of the response
    // rightly takes it for one that went stale and asks again on a new one. So the reset
    // waits until what was sent has arrived (no encrypted bytes left in Qt's buffer, none
    // unacknowledged) and then a moment more for the client to read it: the fault is then
    // one part way through the response, as scripted.
    void resetOnceDelivered(int msLeft)
    {
        const qintptr descriptor = m_socket->socketDescriptor();
        const bool pending =
            m_socket->encryptedBytesToWrite() > 0 || unacknowledgedBytes(descriptor) > 0;
        if (msLeft > 0 && pending) {
            QTimer::singleShot(1, this, [this, msLeft] { resetOnceDelivered(msLeft - 1); });
            return;
        }
        QTimer::singleShot(kReadingTimeMs, this, [this, descriptor] {
            resetOnClose(descriptor);
            m_socket->abort();
        });
    }

    static constexpr int kReadingTimeMs = 100;
    static constexpr qint64 kStreamPiece = 16 * 1024;
    static constexpr int kResetWaitMs = 5000;

    QSslSocket *m_socket;
    TestHttpsServer *m_server;
    QByteArray m_buffer;
    TestRoute m_route;
    QTimer *m_trickle = nullptr;
    QTimer *m_stream = nullptr;
    qint64 m_limit = 0;
    qint64 m_sent = 0;
    bool m_answering = false;
    bool m_keepOpen = false;
    bool m_finishing = false;
    bool m_ended = false;
};

} // namespace

class HttpsServerCore final : public QTcpServer
{
    Q_OBJECT

public:
    HttpsServerCore(const QSslCertificate &certificate, const QSslKey &key, TestHttpsServer *owner)
        : m_certificate(certificate), m_key(key), m_owner(owner)
    {
    }

    // Invoked by name, so that no object of ours crosses threads inside Qt's event.
    Q_INVOKABLE void runPendingWork() { m_owner->runPendingWork(); }

    void closeAll()
    {
        close();
        const QObjectList connections = children();
        for (QObject *child : connections)
            delete dynamic_cast<Connection *>(child);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        m_owner->countAcceptedConnection();
        auto *socket = new QSslSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        socket->setProtocol(QSsl::TlsV1_2OrLater);
        auto *connection = new Connection(socket, m_owner);
        connection->setParent(this);
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    TestHttpsServer *m_owner;
};

TestHttpsServer::TestHttpsServer(QObject *parent) : QObject(parent) {}

TestHttpsServer::~TestHttpsServer()
{
    stop();
}

bool TestHttpsServer::start(const TestCertificates &certificates, TestCertificates::Server which,
                            QString *error, quint16 port)
{
    if (error)
        error->clear();
    stop();

    QFile certFile(certificates.certificateFile(which));
    QFile keyFile(certificates.keyFile(which));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read the server certificate or key");
        return false;
    }
    const QSslCertificate certificate(certFile.readAll(), QSsl::Pem);
    const QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        if (error)
            *error = QStringLiteral("the server certificate or key does not load");
        return false;
    }

    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("test-https-server"));
    m_core = new HttpsServerCore(certificate, key, this);
    m_core->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_core, &QObject::deleteLater);
    m_thread->start();

    bool listening = false;
    runOnServerThread([this, &listening, port] {
        listening = m_core->listen(QHostAddress::LocalHost, port);
        m_port = m_core->serverPort();
    });
    if (!listening) {
        if (error)
            *error = QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port);
        stop();
        return false;
    }
    return true;
}

void TestHttpsServer::stop()
{
    if (!m_thread)
        return;
    runOnServerThread([this] { m_core->closeAll(); });
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_core = nullptr;
    m_port = 0;
}

void TestHttpsServer::runOnServerThread(const std::function<void()> &work)
{
    // The work travels under a std::mutex and the end is awaited on a std::promise, both
    // of which ThreadSanitizer understands; Qt only wakes the server's thread.
    std::promise<void> done;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_pendingWork = work;
        m_pendingDone = &done;
    }
    QMetaObject::invokeMethod(m_core, "runPendingWork", Qt::QueuedConnection);
    done.get_future().wait();
}

void TestHttpsServer::runPendingWork()
{
    std::function<void()> work;
    std::promise<void> *done = nullptr;
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        std::swap(work, m_pendingWork);
        std::swap(done, m_pendingDone);
    }
    if (work)
        work();
    if (done)
        done->set_value();
}

QString TestHttpsServer::url(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QString TestHttpsServer::plainUrl(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void TestHttpsServer::setRoute(const QString &path, const TestRoute &route)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const QByteArray key = path.toUtf8();
    for (auto &entry : m_routes) {
        if (entry.first == key) {
            entry.second = route;
            return;
        }
    }
    m_routes.append({key, route});
}

void TestHttpsServer::clearRoutes()
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_routes.clear();
    m_queuedRoutes.clear();
    m_requests.clear();
    m_bodyBytesSent.store(0);
}

void TestHttpsServer::queueRoutes(const QString &path, const QList<TestRoute> &routes)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const QByteArray key = path.toUtf8();
    for (auto &entry : m_queuedRoutes) {
        if (entry.first == key) {
            entry.second += routes;
            return;
        }
    }
    m_queuedRoutes.append({key, routes});
}

TestRoute TestHttpsServer::takeRoute(const QByteArray &path)
{
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        for (auto &entry : m_queuedRoutes)
            if (entry.first == path && !entry.second.isEmpty())
                return entry.second.takeFirst();
    }
    return route(path);
}

TestRoute TestHttpsServer::route(const QByteArray &path) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    for (const auto &entry : m_routes)
        if (entry.first == path)
            return entry.second;
    return TestRoute::statusOnly(404);
}

QList<TestHttpsServer::Request> TestHttpsServer::requests() const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    return m_requests;
}

int TestHttpsServer::requestCount(const QString &path) const
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    const QByteArray key = path.toUtf8();
    int count = 0;
    for (const Request &request : m_requests)
        if (request.path == key)
            ++count;
    return count;
}

void TestHttpsServer::recordRequest(const Request &request)
{
    const std::lock_guard<std::mutex> locker(m_mutex);
    m_requests.append(request);
}

#include "testhttpsserver.moc"
