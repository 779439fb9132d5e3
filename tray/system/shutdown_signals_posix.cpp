#include "tray/system/shutdown_signals.h"

#include "tray/log.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace korvel {

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a request: dropping this one loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

ShutdownSignals::ShutdownSignals() {
    // pipe2 is not on every Unix (macOS): flags set one by one.
    const auto set_flags = [](int fd) {
        return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
               ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
    };
    if (::pipe(g_pipe) != 0 || !set_flags(g_pipe[0]) || !set_flags(g_pipe[1])) {
        qCWarning(lcDalvo, "Cannot watch for termination signals: %s",
                  qPrintable(qt_error_string()));
        return;
    }
    _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &ShutdownSignals::_drain);
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
}

ShutdownSignals::~ShutdownSignals() {
    if (g_pipe[0] < 0)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
    delete _notifier;
    _notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void ShutdownSignals::_drain() {
    unsigned char byte = 0;
    int last = 0;
    while (::read(g_pipe[0], &byte, 1) == 1)
        last = byte;
    if (last == 0)
        return;
    const char* name = last == SIGTERM ? "SIGTERM" : last == SIGINT ? "SIGINT" : "SIGHUP";
    qCInfo(lcDalvo, "Received %s, stopping as on Quit", name);
    emit requested(last);
}

} // namespace korvel
