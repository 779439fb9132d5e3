#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace testutil {

class Program;

// A desktop session for a tray program: a private dbus-daemon and, on it, the fixture
// desktop_session.py playing the StatusNotifierWatcher (which reports a registered host, so
// Qt shows its tray icon over D-Bus) and the notification daemon. The fixture reports what it
// sees as JSON events; the calls below wait on those events while serving the Qt event loop.
class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Starts the bus and the fixture; false with the reason in error() when either fails.
    // `fixture_args` go to desktop_session.py ("--notifications-only").
    bool start(const QStringList& fixture_args = {});
    QString error() const { return _error; }
    QString bus_address() const { return _address; }

    // For a program on this session: the bus, DISPLAY=:0 with the xcb platform, HOME and the
    // XDG folders under `home`, and no leak report from a sanitizer build.
    QProcessEnvironment program_environment(const QString& home) const;

    // Writes the events from index `from` on to standard error (for a failing test's log).
    void print_events(int from = 0) const;
    // Events so far, in order; mark() is the index the next one will get.
    const QList<QJsonObject>& events() const { return _events; }
    int mark() const { return int(_events.size()); }
    using Match = std::function<bool(const QJsonObject&)>;
    // The first event called `name` at index `from` or later that `match` accepts; an empty
    // object when there is none (yet).
    QJsonObject find(const QString& name, int from = 0, const Match& match = {}) const;
    // The same, waiting up to timeout_ms for it, or until `give_up` says it will not come.
    QJsonObject wait_for(const QString& name, int timeout_ms = 20000, int from = 0,
                         const Match& match = {}, const std::function<bool()>& give_up = {});

    // A fixture command and its reply ("ok", and the command's fields).
    QJsonObject command(const QString& line, int timeout_ms = 20000);
    QJsonObject props(); // the tray item's properties
    QJsonArray menu();   // the exported menu's top-level entries
    bool click(const QString& label);
    QJsonArray notifications();

    // Starts `dalvo` on this session with `env` and waits until its tray icon is shown.
    bool start_tray(Program& dalvo, const QProcessEnvironment& env);
    // Switches the microphone off (the test machines have no sound device, so the screen is
    // recorded alone) and waits until the running `dalvo` has its hotkey: ready for a press.
    bool ready_without_microphone(Program& dalvo);
    // Presses the hotkey, lets the recording run a couple of seconds (the countdown at 58 s or
    // lower: a busy machine may show a step late), checks it has begun writing in `home`, and
    // presses again.
    bool record_a_few_seconds(const QString& home);

private:
    void _read_events();

    QTemporaryDir _dir;
    QProcess _bus;
    QProcess _fixture;
    QString _address;
    QString _error;
    QByteArray _partial;
    QList<QJsonObject> _events;
    int _commands = 0;
};

// For DesktopSession::find/wait_for: a notification other than the warning the program gives
// at every start as root (how the tests run on some machines).
bool not_the_root_warning(const QJsonObject& notification);

// A program under test with its standard error collected line by line. Ended (terminated,
// then killed) if still running when destroyed.
class Program {
public:
    explicit Program(const QString& executable);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void start(const QProcessEnvironment& env, const QStringList& args = {});
    // The first standard-error line matching `pattern`, waiting up to timeout_ms; empty if none.
    QString wait_for_line(const QRegularExpression& pattern, int timeout_ms = 20000);
    bool wait_for_exit(int timeout_ms = 20000);
    QStringList lines() const { return _lines; }
    QProcess& process() { return _process; }

private:
    void _read();

    QString _executable;
    QProcess _process;
    QByteArray _partial;
    QStringList _lines;
};

} // namespace testutil
