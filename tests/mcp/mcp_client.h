#pragma once
// Talks to a korvel-mcp process over its standard input and output in raw JSON lines, the
// way any MCP client does, and checks on the way that standard output carries nothing but
// JSON objects.

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <nlohmann/json.hpp>

#include <vector>

namespace mcptest {

using json = nlohmann::ordered_json; // member order is part of what is checked

class McpClient {
public:
    McpClient() {
        QObject::connect(&_process, &QProcess::readyReadStandardOutput, &_process,
                         [this] { _read(); });
        QObject::connect(&_process, &QProcess::readyReadStandardError, &_process,
                         [this] { _read_log(); });
    }
    ~McpClient() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
        if (QTest::currentTestFailed())
            qWarning("korvel-mcp stderr:\n%s", qPrintable(_log.join(QLatin1Char('\n'))));
    }
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;

    bool start(const QString& home, const QStringList& args = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan.isEmpty()
                                                       ? QStringLiteral("detect_leaks=0")
                                                       : asan + QStringLiteral(":detect_leaks=0"));
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral(KORVEL_MCP), args);
        return _process.waitForStarted(10000);
    }

    void send_raw(const QByteArray& bytes) { _process.write(bytes); }
    void send(const json& message) {
        _process.write(QByteArray::fromStdString(message.dump()) + '\n');
    }

    // Sends a request and waits for the answer with the same id; a null json when none came.
    json request(const std::string& method, const json& params = json::object(),
                 const json& id = json()) {
        const json use_id = id.is_null() ? json(++_next_id) : id;
        send({{"jsonrpc", "2.0"}, {"id", use_id}, {"method", method}, {"params", params}});
        return wait_for_answer(use_id);
    }

    json initialize(const std::string& version = "2025-11-25") {
        const json answer =
            request("initialize", {{"protocolVersion", version},
                                   {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "qt-test"}, {"version", "1"}}}});
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        return answer;
    }

    json wait_for_answer(const json& id, int timeout_ms = 30000) {
        json found;
        (void)QTest::qWaitFor(
            [&] {
                for (std::size_t i = 0; i < _messages.size(); ++i) {
                    const json& m = _messages[i];
                    if (m.contains("id") && m["id"] == id && !m.contains("method")) {
                        found = m;
                        _messages.erase(_messages.begin() + long(i));
                        return true;
                    }
                }
                return _process.state() == QProcess::NotRunning;
            },
            timeout_ms);
        return found;
    }

    // The next message of any kind, in order of arrival.
    json next_message(int timeout_ms = 30000) {
        (void)QTest::qWaitFor(
            [&] { return !_messages.empty() || _process.state() == QProcess::NotRunning; },
            timeout_ms);
        if (_messages.empty())
            return json();
        json m = _messages.front();
        _messages.erase(_messages.begin());
        return m;
    }

    // Notifications named `method` taken so far (and removed from the queue).
    int take_notifications(const std::string& method) {
        int n = 0;
        for (auto it = _messages.begin(); it != _messages.end();) {
            if (it->value("method", "") == method) {
                ++n;
                it = _messages.erase(it);
            } else {
                ++it;
            }
        }
        return n;
    }

    bool wait_for_notification(const std::string& method, int timeout_ms = 30000) {
        bool seen = false;
        (void)QTest::qWaitFor(
            [&] {
                for (auto it = _messages.begin(); it != _messages.end(); ++it) {
                    if (it->value("method", "") == method) {
                        _messages.erase(it);
                        seen = true;
                        return true;
                    }
                }
                return _process.state() == QProcess::NotRunning;
            },
            timeout_ms);
        return seen;
    }

    // Waits for a log line matching `pattern` after the first `from` lines.
    bool wait_for_log(const QRegularExpression& pattern, qsizetype from = 0,
                      int timeout_ms = 30000) {
        return QTest::qWaitFor(
            [&] {
                for (qsizetype i = from; i < _log.size(); ++i)
                    if (pattern.match(_log[i]).hasMatch())
                        return true;
                return false;
            },
            timeout_ms);
    }
    qsizetype log_mark() const { return _log.size(); }

    bool wait_for_exit(int timeout_ms = 30000) {
        return _process.state() == QProcess::NotRunning || _process.waitForFinished(timeout_ms);
    }

    QProcess& process() { return _process; }
    const QStringList& log() const { return _log; }
    // Lines on standard output that were not a JSON object.
    const QList<QByteArray>& stray_output() const { return _stray; }

private:
    void _read() {
        // A long line arrives in many pieces: each piece is searched once, not the whole line
        // again at every piece.
        const qsizetype searched = _partial.size();
        _partial += _process.readAllStandardOutput();
        qsizetype nl = _partial.indexOf('\n', searched);
        for (; nl >= 0; nl = _partial.indexOf('\n')) {
            const QByteArray line = _partial.left(nl);
            _partial.remove(0, nl + 1);
            const json m = json::parse(line.toStdString(), nullptr, false);
            if (m.is_object())
                _messages.push_back(m);
            else
                _stray.append(line);
        }
    }
    void _read_log() {
        _log_partial += _process.readAllStandardError();
        qsizetype nl;
        while ((nl = _log_partial.indexOf('\n')) >= 0) {
            _log.append(QString::fromUtf8(_log_partial.left(nl)));
            _log_partial.remove(0, nl + 1);
        }
    }

    QProcess _process;
    QByteArray _partial;
    QByteArray _log_partial;
    std::vector<json> _messages;
    QList<QByteArray> _stray;
    QStringList _log;
    int _next_id = 0;
};

} // namespace mcptest
