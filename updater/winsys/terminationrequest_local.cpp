/*
 * Carries a signal into the Qt event loop over a socket pair. The handler writes a byte to one
 * end; a notifier on the other wakes the loop, which then quits outside signal context.
 */
#include "terminationrequest.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace winsys {

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // Only async-signal-safe work here: wake the event loop through the pipe.
    const char byte = 1;
    // The write end is non-blocking, so a full buffer cannot hang the handler; bytes already
    // waiting wake the loop anyway.
    const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    (void)written;
}

} // namespace

void quitOnTerminationRequest()
{
    auto *app = QCoreApplication::instance();
    // A first descriptor other than -1 means an earlier call already installed this.
    if (!app || g_signalPipe[0] != -1)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);

    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        char buffer[16];
        // Unread bytes would keep the notifier firing.
        const ssize_t got = ::read(g_signalPipe[0], buffer, sizeof buffer);
        (void)got;
        QCoreApplication::quit();
    });

    // Handlers go in last, once the pipe and notifier exist.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

} // namespace winsys
