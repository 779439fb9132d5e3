/*
 * Runs a private desktop session for tests: a dbus-daemon with its own configuration, and a Python
 * fixture on that bus which takes text commands on its input and prints one JSON event per line.
 * Incoming events pile up in one list, and callers search it from an index they marked earlier, so
 * an event that arrives before the wait begins is still found. Commands are calls built on the
 * same list, with a numbered reply event as the answer. A second class runs the program under test
 * and gathers its stderr as lines. The session has to be started before an environment is made for
 * the program, because the bus address is known only then.
 */
#include "desktop_session.h"

#include "testutil.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <cstdio>

namespace testutil {

namespace {

// A session bus of our own: no service activation, so nothing of the machine's (a keyring,
// a real notification daemon) starts on it behind the test's back.
const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

DesktopSession::DesktopSession() {
    // The handler runs only while Qt processes events or waits on the process, so the event list
    // grows during waits such as wait_for() and not between plain statements.
    QObject::connect(&_fixture, &QProcess::readyReadStandardOutput, &_fixture,
                     [this] { _read_events(); });
}

DesktopSession::~DesktopSession() {
    if (_fixture.state() != QProcess::NotRunning) {
        _fixture.closeWriteChannel(); // end of input ends the fixture
        if (!_fixture.waitForFinished(5000))
            testutil::end_process(_fixture);
    }
    // The bus goes last because the fixture is its client and may still use it while shutting
    // down.
    testutil::end_process(_bus);
    if (QTest::currentTestFailed()) {
        print_events();
        std::fprintf(stderr, "--- fixture stderr:\n%s\n", _fixture.readAllStandardError().data());
    }
}

void DesktopSession::print_events(int from) const {
    std::fprintf(stderr, "--- desktop session events:\n");
    for (qsizetype i = from; i < _events.size(); ++i)
        std::fprintf(stderr, "%s\n",
                     QJsonDocument(_events[i]).toJson(QJsonDocument::Compact).data());
}

bool DesktopSession::start(const QStringList& fixture_args) {
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    const QString config = _dir.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    // The folder replaces %1 in the listen address, so the socket is created inside the temporary
    // folder.
    if (!f.open(QIODevice::WriteOnly) ||
        f.write(QString::fromLatin1(kBusConfig).arg(_dir.path()).toUtf8()) < 0) {
        _error = QStringLiteral("cannot write ") + config;
        return false;
    }
    // Closing flushes QFile's buffer, so the daemon finds the whole configuration when it opens
    // the file.
    f.close();

    _bus.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")});
    if (!_bus.waitForStarted(10000)) {
        _error = QStringLiteral("dbus-daemon did not start: ") + _bus.errorString();
        return false;
    }
    QByteArray out;
    // One deadline covers the whole loop: if the first chunk takes 4 s, about 6 s remain for the
    // rest of the line.
    QDeadlineTimer deadline(10000);
    while (!out.contains('\n') && !deadline.hasExpired() &&
           _bus.waitForReadyRead(int(deadline.remainingTime())))
        out += _bus.readAllStandardOutput();
    // Without a newline indexOf() gives -1 and left(-1) is empty, so a half-received address
    // counts as none and takes the error path below.
    _address = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
    if (_address.isEmpty()) {
        _error = QStringLiteral("dbus-daemon printed no address: ") +
                 QString::fromUtf8(_bus.readAllStandardError());
        return false;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
    _fixture.setProcessEnvironment(env);
    _fixture.start(QStringLiteral("/usr/bin/python3"),
                   QStringList{fixture(QStringLiteral("desktop_session.py"))} + fixture_args);
    if (wait_for(QStringLiteral("ready")).isEmpty()) {
        _error = QStringLiteral("the desktop session fixture did not come up: ") +
                 QString::fromUtf8(_fixture.readAllStandardError());
        return false;
    }
    return true;
}

QProcessEnvironment DesktopSession::program_environment(const QString& home) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), home);
    // The XDG folders are set as well as HOME, since values inherited from the machine would take
    // precedence over the defaults under HOME.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    // Options are separated by colons and a later one wins, so ours goes at the end:
    // "abort_on_error=1" becomes "abort_on_error=1:detect_leaks=0".
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), asan.isEmpty()
                                                   ? QStringLiteral("detect_leaks=0")
                                                   : asan + QStringLiteral(":detect_leaks=0"));
    return env;
}

// Output arrives in arbitrary chunks, so an unfinished line stays in _partial until its end comes.
// The chunk {"event":"ready"}\n{"ev yields one event and keeps {"ev for the next call. Lines that
// are not JSON objects, such as stray prints, go to stderr and never enter the list.
void DesktopSession::_read_events() {
    _partial += _fixture.readAllStandardOutput();
    qsizetype nl;
    while ((nl = _partial.indexOf('\n')) >= 0) {
        const QByteArray line = _partial.left(nl);
        _partial.remove(0, nl + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            _events.append(doc.object());
        else
            std::fprintf(stderr, "desktop session: %s\n", line.constData());
    }
}

// Returns the oldest match at or after the index; an empty object means there is none.
QJsonObject DesktopSession::find(const QString& name, int from, const Match& match) const {
    for (qsizetype i = from; i < _events.size(); ++i) {
        const QJsonObject& e = _events[i];
        if (e.value(QStringLiteral("event")).toString() == name && (!match || match(e)))
            return e;
    }
    return {};
}

// The result of qWaitFor() is dropped because the returned object tells the outcome: empty after a
// timeout, the fixture's exit or give_up. The search comes first in the condition, so an event
// already recorded is returned even if the fixture has ended since.
QJsonObject DesktopSession::wait_for(const QString& name, int timeout_ms, int from,
                                     const Match& match, const std::function<bool()>& give_up) {
    QJsonObject found;
    (void)QTest::qWaitFor(
        [&] {
            found = find(name, from, match);
            return !found.isEmpty() || _fixture.state() == QProcess::NotRunning ||
                   (give_up && give_up());
        },
        timeout_ms);
    return found;
}

// The number is not sent; it matches only if the fixture counts the lines it reads in the same
// way, so each call must write exactly one line. Comparing it keeps a late reply to a timed-out
// command from being taken for this one.
QJsonObject DesktopSession::command(const QString& line, int timeout_ms) {
    const int seq = ++_commands;
    const int from = mark();
    _fixture.write(line.toUtf8() + '\n');
    return wait_for(QStringLiteral("reply"), timeout_ms, from, [seq](const QJsonObject& e) {
        return e.value(QStringLiteral("seq")).toInt() == seq;
    });
}

// A missing reply comes out as an empty object here, just like a reply without properties. menu(),
// click() and notifications() likewise turn it into an empty array or false.
QJsonObject DesktopSession::props() {
    return command(QStringLiteral("props")).value(QStringLiteral("props")).toObject();
}

QJsonArray DesktopSession::menu() {
    return command(QStringLiteral("menu")).value(QStringLiteral("items")).toArray();
}

bool DesktopSession::click(const QString& label) {
    return command(QStringLiteral("click ") + label).value(QStringLiteral("ok")).toBool();
}

QJsonArray DesktopSession::notifications() {
    return command(QStringLiteral("notifications"))
        .value(QStringLiteral("notifications"))
        .toArray();
}

// A notification without a body passes, as an empty string does not start with the warning.
bool not_the_root_warning(const QJsonObject& notification) {
    return !notification.value(QStringLiteral("body"))
                .toString()
                .startsWith(QLatin1String("Korvel is running as root."));
}

Program::Program(const QString& executable) : _executable(executable) {
    QObject::connect(&_process, &QProcess::readyReadStandardError, &_process, [this] { _read(); });
}

Program::~Program() {
    testutil::end_process(_process);
    // Picks up output that arrived while the process was ending, so the dump below has it.
    _read();
    if (QTest::currentTestFailed())
        std::fprintf(stderr, "--- %s stderr:\n%s\n", qPrintable(_executable),
                     qPrintable(_lines.join(QLatin1Char('\n'))));
}

void Program::start(const QProcessEnvironment& env, const QStringList& args) {
    // Lines of an earlier run are dropped, or wait_for_line() could match them after a restart.
    _lines.clear();
    _partial.clear();
    _process.setProcessEnvironment(env);
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.start(_executable, args);
}

void Program::_read() {
    _partial += _process.readAllStandardError();
    qsizetype nl;
    while ((nl = _partial.indexOf('\n')) >= 0) {
        // Decoding whole lines only keeps a UTF-8 character split between two chunks intact.
        _lines.append(QString::fromUtf8(_partial.left(nl)));
        _partial.remove(0, nl + 1);
    }
}

// Looks at every line since start(), including those printed before the call. The index next
// outlives each poll, so no line is tested twice. Reading before the state check lets the last
// lines of an exiting program still match.
QString Program::wait_for_line(const QRegularExpression& pattern, int timeout_ms) {
    QString found;
    int next = 0;
    (void)QTest::qWaitFor(
        [&] {
            _read();
            for (; next < _lines.size(); ++next) {
                if (pattern.match(_lines[next]).hasMatch()) {
                    found = _lines[next];
                    return true;
                }
            }
            return _process.state() == QProcess::NotRunning;
        },
        timeout_ms);
    return found;
}

bool Program::wait_for_exit(int timeout_ms) {
    // The state is checked first because waitForFinished() returns false for a process that has
    // already ended.
    const bool done =
        _process.state() == QProcess::NotRunning || _process.waitForFinished(timeout_ms);
    _read();
    return done;
}

bool DesktopSession::start_tray(Program& dalvo, const QProcessEnvironment& env) {
    const int from = mark();
    dalvo.start(env);
    return !wait_for(QStringLiteral("props"), 60000, from).isEmpty();
}

bool DesktopSession::ready_without_microphone(Program& dalvo) {
    // Marked before the click, since the menu change may arrive ahead of the click's reply.
    const int from = mark();
    if (!click(QStringLiteral("Enable mic")) ||
        wait_for(QStringLiteral("menu_changed"), 20000, from).isEmpty())
        return false;
    return !dalvo.wait_for_line(QRegularExpression(QStringLiteral("Hotkey registered$"))).isEmpty();
}

bool DesktopSession::record_a_few_seconds(const QString& home) {
    // Marked before the key press, so countdown titles of an earlier recording cannot match.
    const int from = mark();
    if (!press_hotkey())
        return false;
    static const QRegularExpression countdown(
        QStringLiteral("^Korvel — Recording\\.\\.\\. (\\d+)s remaining$"));
    const QJsonObject step =
        wait_for(QStringLiteral("tooltip"), 90000, from, [](const QJsonObject& e) {
            const auto m = countdown.match(e.value(QStringLiteral("title")).toString());
            // Titles showing 60s or 59s are passed over and 58s is accepted. Using <= rather than
            // == still succeeds if the 58s title is skipped and 57s comes next.
            return m.hasMatch() && m.captured(1).toInt() <= 58;
        });
    // The order matters: the second key press is sent only after the countdown has moved and the
    // check on the home folder has passed.
    return !step.isEmpty() && recording_has_begun(home) && press_hotkey();
}

} // namespace testutil
