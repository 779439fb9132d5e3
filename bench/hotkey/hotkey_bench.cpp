// Measures the global hotkey on a real X server, through the product's bridge and listener:
//  1. latency from the Space press reaching the X server to the callback on the main thread,
//     the press injected with XTest (the time taken just before the press is flushed);
//  2. the same from the start of an "xdotool key ctrl+shift+space" process, so including
//     xdotool's own start-up;
//  3. the listener thread's CPU time and wake-ups while the keyboard is idle and while other
//     keys are typed with xdotool for a minute.
// Run through run.sh, which builds it and gives it a private X display.
#include "tray/hotkey/hotkey.h"
#include "tray/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point g_called;
QEventLoop* g_waiting = nullptr;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void print_stats(const char* what, std::vector<double> v, int misses) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        std::printf("%s: no presses arrived (%d missed)\n", what, misses);
        return;
    }
    const auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
    std::printf("%s: n=%zu median %.3f ms, p95 %.3f ms, max %.3f ms, min %.3f ms, missed %d\n",
                what, v.size(), at(0.5), at(0.95), v.back(), v.front(), misses);
}

// Runs the main thread's event loop until the callback fires or two seconds pass.
bool wait_for_callback() {
    QEventLoop loop;
    g_waiting = &loop;
    QTimer::singleShot(2000, &loop, [&] { loop.exit(1); });
    const bool ok = loop.exec() == 0;
    g_waiting = nullptr;
    return ok;
}

using FakeKey = int (*)(Display*, unsigned, Bool, unsigned long);

void latency_xtest(int presses) {
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    auto fake = xtst ? reinterpret_cast<FakeKey>(dlsym(xtst, "XTestFakeKeyEvent")) : nullptr;
    Display* dpy = XOpenDisplay(nullptr);
    if (!fake || !dpy) {
        std::printf("XTest latency: skipped (no libXtst.so.6 or no display)\n");
        return;
    }
    const unsigned ctrl = XKeysymToKeycode(dpy, XK_Control_L);
    const unsigned shift = XKeysymToKeycode(dpy, XK_Shift_L);
    const unsigned space = XKeysymToKeycode(dpy, XK_space);
    std::vector<double> v;
    int misses = 0;
    for (int i = 0; i < presses; ++i) {
        fake(dpy, ctrl, True, 0);
        fake(dpy, shift, True, 0);
        XSync(dpy, False);
        fake(dpy, space, True, 0);
        const Clock::time_point t0 = Clock::now();
        XFlush(dpy);
        if (wait_for_callback())
            v.push_back(ms(g_called - t0));
        else
            ++misses;
        fake(dpy, space, False, 0);
        fake(dpy, shift, False, 0);
        fake(dpy, ctrl, False, 0);
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    print_stats("XTest press -> callback on main thread", v, misses);
}

void latency_xdotool(int presses) {
    std::vector<double> v;
    int misses = 0;
    for (int i = 0; i < presses; ++i) {
        QProcess xdotool;
        const Clock::time_point t0 = Clock::now();
        xdotool.start(QStringLiteral("xdotool"),
                      {QStringLiteral("key"), QStringLiteral("ctrl+shift+space")});
        if (wait_for_callback())
            v.push_back(ms(g_called - t0));
        else
            ++misses;
        xdotool.waitForFinished();
    }
    print_stats("xdotool process start -> callback on main thread", v, misses);
}

QString listener_tid() {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "hotkey-x11")
            return tid;
    }
    return {};
}

struct ThreadUsage {
    double cpu_ms = 0;
    long long switches = 0; // voluntary: each one is the thread going back to sleep
};

ThreadUsage usage(const QString& tid) {
    ThreadUsage u;
    QFile sched(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (sched.open(QIODevice::ReadOnly))
        u.cpu_ms = sched.readAll().split(' ').value(0).toDouble() / 1e6;
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(tid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                u.switches = line.mid(24).trimmed().toLongLong();
    return u;
}

void run_loop_for(int ms_to_run) {
    QEventLoop loop;
    QTimer::singleShot(ms_to_run, &loop, &QEventLoop::quit);
    loop.exec();
}

void cpu_idle(const QString& tid, int seconds) {
    const ThreadUsage a = usage(tid);
    run_loop_for(seconds * 1000);
    const ThreadUsage b = usage(tid);
    std::printf("Listener thread, idle %d s: CPU %.3f ms, wake-ups %lld\n", seconds,
                b.cpu_ms - a.cpu_ms, b.switches - a.switches);
}

// Types lines of ordinary text (no hotkey among them) until the time is up, each line to
// its end, and reports the listener thread's cost per key.
void cpu_typing(const QString& tid, int seconds, int delay_ms) {
    const QString line = QStringLiteral("The quick brown fox jumps over the lazy dog 0123456789. ");
    const ThreadUsage a = usage(tid);
    const Clock::time_point start = Clock::now();
    long long keys = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                                  QString::number(delay_ms), line});
        QEventLoop loop; // the main thread keeps serving its event loop meanwhile
        QObject::connect(&xdotool, &QProcess::finished, &loop, &QEventLoop::quit);
        if (xdotool.state() != QProcess::NotRunning)
            loop.exec();
        keys += line.size();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const ThreadUsage b = usage(tid);
    const double cpu = b.cpu_ms - a.cpu_ms;
    std::printf("Listener thread, typing %.1f s (%lld keys, %.1f keys/s, xdotool --delay %d): "
                "CPU %.3f ms = %.4f %% of one core, %.2f us per key, wake-ups %lld\n",
                elapsed, keys, keys / elapsed, delay_ms, cpu, 100.0 * cpu / (elapsed * 1000.0),
                1000.0 * cpu / double(keys), b.switches - a.switches);
}

int arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == name)
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    korvel::install_log_handler(); // the product's logging, so its cost is in the figures
    QCoreApplication app(argc, argv);
    korvel::HotkeyBridge bridge(nullptr, QStringLiteral("Linux"));
    bridge.set_callback([] {
        g_called = Clock::now();
        if (g_waiting)
            g_waiting->exit(0);
    });
    bridge.start();

    latency_xtest(arg(argc, argv, "--presses", 200));
    latency_xdotool(arg(argc, argv, "--xdotool-presses", 30));
    const QString tid = listener_tid();
    if (tid.isEmpty()) {
        std::printf("listener thread not found\n");
        return 1;
    }
    cpu_idle(tid, arg(argc, argv, "--idle-seconds", 10));
    cpu_typing(tid, arg(argc, argv, "--typing-seconds", 60), arg(argc, argv, "--delay", 200));
    bridge.stop();
    return 0;
}
