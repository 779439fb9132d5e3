// korvel-mcp as a client meets it: raw JSON lines on its standard input, answers on its
// standard output. Bad protocol lines and bad diagnosis files come as two tables; neither may
// crash the server, hang it or put anything but protocol messages on standard output.
#include "core/ipc.h"
#include "core/json_reader.h"
#include "core/markdown.h"
#include "mcp_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using mcptest::json;
using mcptest::McpClient;

namespace {

// The whole text counts: bad_files looks for it inside the tool's answer when no file is there,
// and watching_the_folder compares it exactly after the file is deleted. A change of the server's
// wording has to be made here too.
const char* const NO_DIAGNOSIS =
    "No diagnosis yet: press Ctrl+Shift+Space, show the problem, press again.";

// Has to name the place the tray's writer uses when its HOME is `home`: watching_the_folder
// deletes here what the writer wrote, and the tests that place a file by hand put it here for the
// server to find.
QString ipc_path(const QString& home) {
    return home + QStringLiteral("/.korvel/last_diagnosis.json");
}

// Puts raw bytes in place without the tray's writer, so the content may be broken JSON or nothing
// at all. Missing parent folders are made first. A failed QVERIFY returns from this helper and
// marks the test as failed, but by default the calling test runs on.
void put_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Written data may still sit in QFile's buffer at this point; the destructor closes the file
    // and flushes it, so the bytes are there for another process once the function has returned.
    QCOMPARE(f.write(bytes), bytes.size());
}

// Writes the records one after another with the tray's own writer, into `home`.
// Records are given as JSON text, so that their members keep the order written.
void write_with_tray_writer(const QString& home, const QStringList& args) {
    // The writer is a separate program that finds its target through HOME, which is why only that
    // variable is replaced in a copy of the environment. The call returns after the program has
    // ended, so the last record is in place by then.
    QProcess writer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    writer.setProcessEnvironment(env);
    writer.start(QStringLiteral(KORVEL_WRITE_DIAGNOSIS), args);
    QVERIFY(writer.waitForFinished(30000));
    QVERIFY2(writer.exitCode() == 0, writer.readAllStandardError().constData());
}

// Turns each record into one argument of a single writer process. The records then follow each
// other without a process start between them, which is what makes a list of 20 a real burst for
// the folder watcher.
void write_with_tray_writer(const QString& home, const std::vector<json>& records) {
    QStringList args;
    for (const json& r : records)
        args << QString::fromStdString(r.dump());
    write_with_tray_writer(home, args);
}

// The vector type is spelt out so that the call goes to the overload above with a list of one
// record, and not back to this function.
void write_with_tray_writer(const QString& home, const json& record) {
    write_with_tray_writer(home, std::vector<json>{record});
}

// Builds well-formed JSON, so a reader can refuse it for its depth but not for its syntax.
// nested(2) gives {"summary":[[]]}; the object itself adds one level, so nested(600) is 601 levels
// deep, past the limit of 512.
QByteArray nested(int depth) {
    return QByteArray("{\"summary\":") + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

// Escapes in a raw string upset moc; this one is spelt out.
const char* const kOrdinaryRecord =
    "{\"summary\":\"Save does nothing\",\"what_i_see\":\"A form\",\"what_i_hear\":"
    "\"\\\"Nothing\\\"\",\"diagnosis\":\"Unbound\",\"likely_cause\":\"caf\u00e9 "
    "\U0001F680 *bold* | pipe\",\"suggested_fix\":\"Check\\nthe console\",\"confidence\":"
    "\"very HIGH\",\"context_for_ai\":\"Para 1.\\n\\nPara 2.\",\"session_id\":7}";

// Expects an answer that holds a result with at least one content item. An error answer has no
// such members, and indexing a const json for a missing key is not allowed, so callers should be
// sure of the result first.
std::string tool_text(const json& answer) {
    return answer["result"]["content"][0]["text"].get<std::string>();
}

} // namespace

// Every test that opens a session starts its own server on a home folder of its own, so no
// diagnosis file, subscription or log line carries over from one test or data row to the next.
// Slots ending in _data fill the table for the slot of the same name, which Qt runs once per row.
class McpProtocolTest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;

    // Counts up through home1, home2 and so on, so a table-driven test gets a new folder for every
    // row. The folder is made empty, without .korvel in it, and goes away with _dir at the end.
    QString fresh_home() {
        static int n = 0;
        const QString home = _dir.filePath(QStringLiteral("home%1").arg(++n));
        QDir().mkpath(home);
        return home;
    }

private slots:
    // Expected ids are kept as JSON text so that the type is compared too: "7" with its quotes is
    // a string, 7 is a number. For rows that expect no answer, id and code are not looked at.
    void protocol_lines_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("initialize");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QByteArray>("id"); // the answer's id as JSON text
        QTest::addColumn<int>("code");      // 0: a result

        // The values have to be streamed in the order the columns were added and with the columns'
        // types, hence the conversion of the id to QByteArray.
        const auto row = [](const char* name, const QByteArray& line, bool init, bool answered,
                            const char* id, int code) {
            QTest::newRow(name) << line << init << answered << QByteArray(id) << code;
        };
        // Lines that cannot be parsed get -32700 with a null id, even where an id can be seen in
        // the text, as in the next row: without a parsed message there is no id to echo.
        row("not JSON", "nope", true, true, "null", -32700);
        row("cut short", R"({"jsonrpc":"2.0","id":1,"method":"ping")", true, true, "null", -32700);
        // The hex escape stops at n, which is no hex digit, so the string holds the single byte
        // 0xFF. That byte cannot occur in UTF-8, although the JSON around it is well formed.
        row("invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}", true, true,
            "null", -32700);
        // The message, its params and the object from nested() add three levels to the 600 arrays.
        // Brackets all match, so the depth is the one reason for the refusal.
        row("nested past the limit",
            R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + nested(600) + "}}", true,
            true, "null", -32700);
        // From here on the text is valid JSON but not one request object, which makes it -32600
        // instead of -32700. A batch is refused as a whole: the ping inside it gets no answer
        // under its own id 1.
        row("a number", "42", true, true, "null", -32600);
        row("a string", R"("ping")", true, true, "null", -32600);
        row("batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", true, true, "null", -32600);
        row("empty batch", "[]", true, true, "null", -32600);
        // Once the message is an object with a usable id, the error carries that id, so the client
        // can tell which request failed.
        row("no jsonrpc", R"({"id":3,"method":"ping"})", true, true, "3", -32600);
        row("jsonrpc 1.0", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", true, true, "3", -32600);
        row("no method", R"({"jsonrpc":"2.0","id":3})", true, true, "3", -32600);
        row("method not text", R"({"jsonrpc":"2.0","id":4,"method":7})", true, true, "4", -32600);
        // A null id is present but not usable, so the line counts as a bad request and is
        // answered; it is not taken for a notification, which has no id member at all.
        row("null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true, true, "null",
            -32600);
        row("object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", true, true, "null",
            -32600);
        // Text is no valid shape for params in any request, so the message itself is at fault:
        // -32600. An array is a shape JSON-RPC allows, so the next row gets -32602, wrong
        // parameters for the method.
        row("params text", R"({"jsonrpc":"2.0","id":5,"method":"ping","params":"x"})", true, true,
            "5", -32600);
        row("params array", R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[]})", true,
            true, "5", -32602);
        row("string id echoed", R"({"jsonrpc":"2.0","id":"abc-1","method":"ping"})", true, true,
            R"("abc-1")", 0);
        // 12345678901 does not fit in 32 bits, whose largest unsigned value is 4294967295. A
        // server that kept ids in an int would echo another number.
        row("large number id echoed", R"({"jsonrpc":"2.0","id":12345678901,"method":"ping"})", true,
            true, "12345678901", 0);
        row("negative id echoed", R"({"jsonrpc":"2.0","id":-3,"method":"ping"})", true, true, "-3",
            0);
        row("string id that looks like a number", R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
            true, true, R"("7")", 0);
        // Before initialize, ping works, a known method is refused with -32600 and an unknown one
        // with -32601. The last two rows together fix the precedence: not knowing the method
        // outweighs the missing initialize.
        row("ping before initialize", R"({"jsonrpc":"2.0","id":8,"method":"ping"})", false, true,
            "8", 0);
        row("request before initialize", R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})", false,
            true, "9", -32600);
        row("unknown method before initialize",
            R"({"jsonrpc":"2.0","id":10,"method":"server/discover"})", false, true, "10", -32601);
        row("unknown method", R"({"jsonrpc":"2.0","id":11,"method":"server/discover"})", true, true,
            "11", -32601);
        // The test has already initialized the session for this row, so the line is the second
        // initialize. Its parameters are good; the refusal is about the state of the session.
        row("initialize twice",
            R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
            true, true, "12", -32600);
        // The session must not be initialized first here: otherwise the line would be refused as a
        // second initialize with -32600, and the check of the version would not be reached.
        row("initialize without a version", R"({"jsonrpc":"2.0","id":13,"method":"initialize"})",
            false, true, "13", -32602);
        row("initialize with a number for a version",
            R"({"jsonrpc":"2.0","id":13,"method":"initialize","params":{"protocolVersion":1}})",
            false, true, "13", -32602);
        // A tool that does not exist is a protocol error. That differs from a known tool that
        // cannot deliver, which answers with a result whose isError is true, as bad_files expects.
        row("unknown tool",
            R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"rm"}})", true, true,
            "14", -32602);
        row("tool without a name", R"({"jsonrpc":"2.0","id":14,"method":"tools/call"})", true, true,
            "14", -32602);
        row("unknown prompt",
            R"({"jsonrpc":"2.0","id":15,"method":"prompts/get","params":{"name":"x"}})", true, true,
            "15", -32602);
        // Resources have their own code, -32002, for reading and for subscribing alike. The test
        // also asks for the uri in the error's data in these rows.
        row("unknown resource",
            R"({"jsonrpc":"2.0","id":16,"method":"resources/read","params":{"uri":"file:///etc/passwd"}})",
            true, true, "16", -32002);
        row("subscribe to an unknown resource",
            R"({"jsonrpc":"2.0","id":17,"method":"resources/subscribe","params":{"uri":"korvel://x"}})",
            true, true, "17", -32002);
        // A message with a method but no id gets no answer, not even an error, whether the method
        // is unknown or the session has not begun.
        row("notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true,
            false, "", 0);
        row("unknown notification", R"({"jsonrpc":"2.0","method":"notifications/nonsense"})", true,
            false, "", 0);
        row("notification before initialize",
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
            false, false, "", 0);
        // It has an id and no method, like the "no method" row above, but its result member marks
        // it as a response, so it is dropped where the other gets -32600.
        row("a response from the client", R"({"jsonrpc":"2.0","id":99,"result":{}})", true, false,
            "", 0);
        row("blank line", "   ", true, false, "", 0);
    }

    // Sends one line from the table and then a ping with the id "after". Reading up to the ping's
    // answer shows without any waiting time that a line went unanswered, and that the server still
    // works after it.
    void protocol_lines() {
        QFETCH(QByteArray, line);
        QFETCH(bool, initialize);
        QFETCH(bool, answered);
        QFETCH(QByteArray, id);
        QFETCH(int, code);

        McpClient client;
        QVERIFY(client.start(fresh_home()));
        if (initialize)
            QVERIFY(client.initialize().contains("result"));
        client.send_raw(line + '\n');
        // A ping after it: its answer must come next, so the line got one answer or none.
        client.send({{"jsonrpc", "2.0"}, {"id", "after"}, {"method", "ping"}});
        json m = client.next_message();
        if (answered) {
            QVERIFY2(m.is_object(), "no answer");
            // Comparing the dumped text keeps a string id apart from a number with the same
            // digits, and shows that a refused id came back as null.
            QCOMPARE(QByteArray::fromStdString(m["id"].dump()), id);
            QCOMPARE(m["jsonrpc"], "2.0");
            if (code == 0) {
                QVERIFY2(m.contains("result"), m.dump().c_str());
            } else {
                QVERIFY2(m.contains("error"), m.dump().c_str());
                QCOMPARE(m["error"]["code"].get<int>(), code);
                QVERIFY(!m["error"]["message"].get<std::string>().empty());
            }
            if (code == -32002)
                QVERIFY(m["error"]["data"].contains("uri"));
            m = client.next_message();
        }
        // For a line without an answer, m is still the first message read; otherwise it is the
        // second. A surplus answer to the line would turn up here in place of the ping's.
        QCOMPARE(m["id"], "after");
        QVERIFY(m.contains("result"));
        QVERIFY(client.stray_output().isEmpty());
    }

    // A version the server knows comes back as asked. Anything else that is text, whether newer,
    // older or empty, is answered with 2025-11-25 and not with an error; only a missing version or
    // one that is not a string is refused, as the protocol_lines table shows.
    void version_negotiation_data() {
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("given");
        QTest::newRow("latest") << "2025-11-25"
                                << "2025-11-25";
        QTest::newRow("2025-06-18") << "2025-06-18"
                                    << "2025-06-18";
        QTest::newRow("2025-03-26") << "2025-03-26"
                                    << "2025-03-26";
        QTest::newRow("2024-11-05") << "2024-11-05"
                                    << "2024-11-05";
        QTest::newRow("a future one") << "2099-01-01"
                                      << "2025-11-25";
        QTest::newRow("an old draft") << "2024-10-07"
                                      << "2025-11-25";
        QTest::newRow("empty") << ""
                               << "2025-11-25";
    }

    void version_negotiation() {
        QFETCH(QString, asked);
        QFETCH(QString, given);
        McpClient client;
        QVERIFY(client.start(fresh_home()));
        const json answer = client.initialize(asked.toStdString());
        // A reference into `answer`, which therefore has to be a named variable that lives as long
        // as the checks below.
        const json& result = answer["result"];
        QCOMPARE(result["protocolVersion"], given.toStdString());
        QCOMPARE(result["serverInfo"]["name"], "korvel-mcp");
        QVERIFY(result["serverInfo"]["version"].is_string());
        QVERIFY(result["serverInfo"]["title"].is_string());
        QVERIFY(result["instructions"].get<std::string>().find("get_latest_diagnosis") !=
                std::string::npos);
        QCOMPARE(result["capabilities"]["resources"]["subscribe"], true);
    }

    // A line far over 4 MiB is refused as it streams in, without being kept, and the server
    // answers the next line.
    void over_long_line() {
        McpClient client;
        QVERIFY(client.start(fresh_home()));
        QVERIFY(client.initialize().contains("result"));
        // Reads the server's peak resident memory in kB from Linux's /proc. The peak does not fall
        // when memory is freed, so a short spike still shows when read later. From "VmHWM:   9000
        // kB" the name is cut off and the first word taken, giving 9000; -1 means the value could
        // not be read.
        const auto peak_kb = [&] {
            QFile status(QStringLiteral("/proc/%1/status").arg(client.process().processId()));
            if (!status.open(QIODevice::ReadOnly))
                return -1LL;
            for (const QByteArray& l : status.readAll().split('\n'))
                if (l.startsWith("VmHWM:"))
                    return l.mid(6).trimmed().split(' ').first().toLongLong();
            return -1LL;
        };
        // Taken after initialize, so that memory used for starting up does not count as growth.
        const long long before = peak_kb();
        QVERIFY(before > 0);
        const QByteArray chunk(1024 * 1024, 'x');
        // The line is a correct ping apart from its length, so nothing but the length can get it
        // refused. It is left open here and ended by the newline after the loop.
        client.send_raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"");
        for (int i = 0; i < 64; ++i) {
            client.send_raw(chunk);
            // Hands each MiB to the pipe before the next is queued, so the client does not pile up
            // 64 MiB itself. waitForBytesWritten also returns false when nothing is left to write,
            // which is no failure; the second condition covers that.
            QVERIFY(client.process().waitForBytesWritten(30000) ||
                    client.process().bytesToWrite() == 0);
        }
        client.send_raw("\"}}\n");
        client.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
        const json refused = client.next_message();
        // The id 1 stands at the start of the line, yet the answer has a null id: an over-long
        // line is dropped unparsed. The next message must belong to ping 2, so the rest of the
        // long line was not taken for further messages.
        QCOMPARE(refused["id"], nullptr);
        QCOMPARE(refused["error"]["code"], -32600);
        const json next = client.next_message();
        QCOMPARE(next["id"], 2);
        QVERIFY(next.contains("result"));
        // A 64 MiB line held whole would show here; the 4 MiB buffer and its growth do not.
        QVERIFY2(peak_kb() - before < 32 * 1024,
                 qPrintable(QStringLiteral("peak grew by %1 kB").arg(peak_kb() - before)));

        // A line of exactly 4 MiB is still read: here it is not JSON, so -32700, not -32600.
        client.send_raw(QByteArray(4 * 1024 * 1024 - 1, ' ') + "x\n");
        // 4194303 spaces and the x make 4194304 bytes, exactly 4 MiB, with the newline not
        // counted. An answer of -32700 shows that the parser got to see the line.
        QCOMPARE(client.next_message()["error"]["code"], -32700);
    }

    void ends_cleanly_data() {
        QTest::addColumn<bool>("terminate");
        QTest::newRow("end of input") << false;
        QTest::newRow("SIGTERM") << true;
    }

    // Closing the server's input and sending SIGTERM must lead to the same orderly end with status
    // 0.
    void ends_cleanly() {
        QFETCH(bool, terminate);
        McpClient client;
        QVERIFY(client.start(fresh_home()));
        QVERIFY(client.initialize().contains("result"));
        if (terminate)
            client.process().terminate();
        else
            client.process().closeWriteChannel();
        QVERIFY(client.wait_for_exit());
        // Qt reports a process killed by a signal as CrashExit. For the SIGTERM row this therefore
        // demands that the server catches the signal and leaves on its own.
        QCOMPARE(client.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.process().exitCode(), 0);
        QVERIFY(client.stray_output().isEmpty());
        // The log is in the program's format on standard error.
        QVERIFY(!client.log().isEmpty());
        // Matches a start such as "2025-01-01 12:00:00,123 korvel.mcp INFO: ". Every line is
        // checked, so a log message that breaks over two lines fails on its second one.
        const QRegularExpression format(
            QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} korvel\.mcp [A-Z]+: )"));
        for (const QString& line : client.log())
            QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
    }

    // The columns out and err are regular expressions that are searched for, not whole texts. "^$"
    // stands for a stream without text; "--print-config" may occur anywhere in the help. Usage
    // errors end with status 2 and write to standard error, leaving standard output empty.
    void command_line_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("version") << QStringList{"--version"} << 0 << "^korvel-mcp \\S+\n$"
                                 << "^$";
        QTest::newRow("help") << QStringList{"--help"} << 0 << "--print-config"
                              << "^$";
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << "^$"
                                        << "--frobnicate[\\s\\S]*Usage: korvel-mcp";
        // Both options are good alone; it is the combination that is refused.
        QTest::newRow("two options") << QStringList{"--version", "--help"} << 2 << "^$"
                                     << "Usage: korvel-mcp";
    }

    void command_line() {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess p;
        p.start(QStringLiteral(KORVEL_MCP), args);
        // The process's standard input stays open during the wait, so an option that fell through
        // into serving messages would not end and would fail here.
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), status);
        const QString stdout_text = QString::fromUtf8(p.readAllStandardOutput());
        const QString stderr_text = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(QRegularExpression(out).match(stdout_text).hasMatch(), qPrintable(stdout_text));
        QVERIFY2(QRegularExpression(err).match(stderr_text).hasMatch(), qPrintable(stderr_text));
    }

    // The snippet names this very executable by its absolute path, whatever the working folder
    // and however it was started.
    void print_config() {
        QProcess p;
        p.setWorkingDirectory(QFileInfo(QStringLiteral(KORVEL_MCP)).absolutePath());
        // The relative start means that the program cannot simply repeat the name it was called
        // by: it has to work out its own absolute path.
        p.start(QStringLiteral("./korvel-mcp"), {QStringLiteral("--print-config")});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        const json config = json::parse(p.readAllStandardOutput().toStdString());
        const json& server = config["mcpServers"]["korvel"];
        // canonicalFilePath also resolves symbolic links, so the snippet has to name the real file
        // even when the build folder is reached through a link.
        QCOMPARE(QString::fromStdString(server["command"].get<std::string>()),
                 QFileInfo(QStringLiteral(KORVEL_MCP)).canonicalFilePath());
        QCOMPARE(server["args"], json::array());
    }

    // The tray refuses only records whose text passes its limit; whatever it did write, up to
    // that limit (here non-ASCII text, six bytes an escape), reaches the assistant.
    void largest_file_the_tray_writes_is_read() {
        const std::string kFrame = R"({"summary":""})";
        const std::size_t letters = (korvel::MAX_IPC_TEXT_BYTES - 64) / 6;
        std::string summary;
        summary.reserve(letters * 2);
        for (std::size_t i = 0; i < letters; ++i)
            summary += "\u00e9";
        korvel::DiagnosisResponse record = korvel::parse_json_body(kFrame);
        record["summary"] = std::move(summary);
        const std::string text = korvel::serialize_diagnosis(record);
        // Guards the premise of the test. If the serializer wrote é as two plain bytes, the text
        // would be about a third of the limit and the rest would pass without testing the largest
        // file.
        QVERIFY(text.size() > korvel::MAX_IPC_TEXT_BYTES - 1024);
        const QString home = fresh_home();
        put_file(ipc_path(home), QByteArray::fromStdString(text));

        McpClient client;
        QVERIFY(client.start(home));
        QVERIFY(client.initialize().contains("result"));
        client.send(
            {{"jsonrpc", "2.0"},
             {"id", "largest"},
             {"method", "tools/call"},
             {"params", {{"name", "get_latest_diagnosis"}, {"arguments", json::object()}}}});
        const json call = client.wait_for_answer("largest", 120000);
        // The answer repeats the huge summary, so the failure message is cut to its first 300
        // characters.
        QVERIFY2(call.contains("result"), call.dump().substr(0, 300).c_str());
        QVERIFY(!call["result"].value("isError", false));
        // The six-byte escapes have been decoded again, and é is two bytes in UTF-8, so the size
        // is twice the number of letters.
        QCOMPARE(call["result"]["structuredContent"]["summary"].get<std::string>().size(),
                 letters * 2);
    }

    // `kind` says what is put in the file's place, `says` is a part of the text the tool must
    // give, and `read_code` is the resource's error: -32002 when nothing is there, -32603 when
    // something is there but cannot be used.
    void bad_files_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("says");
        QTest::addColumn<int>("read_code");

        QTest::newRow("none") << "none" << QByteArray() << NO_DIAGNOSIS << -32002;
        // 65 MiB of letters in otherwise valid JSON, so the size alone is the reason for the
        // refusal.
        QTest::newRow("larger than the tray ever writes")
            << "file"
            << "{\"summary\":\"" + QByteArray(65 * 1024 * 1024, 'a') + "\"}"
            << "larger than 64 MiB" << -32603;
        QTest::newRow("nested past 512") << "file" << nested(600) << "nesting deeper" << -32603;
        QTest::newRow("invalid UTF-8")
            << "file" << QByteArray("{\"summary\": \"caf\xe9\"}") << "not valid JSON" << -32603;
        QTest::newRow("not JSON") << "file" << QByteArray("summary: yes") << "not valid JSON"
                                  << -32603;
        // An existing file of zero bytes is not the same as no file: it is reported as invalid
        // JSON, with the other error code.
        QTest::newRow("empty") << "file" << QByteArray() << "not valid JSON" << -32603;
        QTest::newRow("cut short")
            << "file" << QByteArray("{\n  \"summary\": \"Sa") << "not valid JSON" << -32603;
        QTest::newRow("an array") << "file" << QByteArray("[{\"summary\": \"x\"}]")
                                  << "not one object" << -32603;
        QTest::newRow("a string") << "file" << QByteArray("\"summary\"") << "not one object"
                                  << -32603;
        QTest::newRow("a directory") << "directory" << QByteArray() << "folder" << -32603;
        // An ordinary open for reading would block on a FIFO until some process opens it for
        // writing, and here none does. The server has to find out what it is without that wait, or
        // the request would hang.
        QTest::newRow("a FIFO") << "fifo" << QByteArray() << "not a regular file" << -32603;
        // The content is a valid record, so the mode set by the test is what stops the read.
        QTest::newRow("unreadable")
            << "unreadable" << QByteArray("{}") << "cannot be opened" << -32603;
    }

    // Whatever lies in the file's place, the tool answers with isError and a text a person can
    // act on, the resource with an error, the prompt with the same text; the session goes on.
    void bad_files() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, says);
        QFETCH(int, read_code);
        if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
            QSKIP("root reads files whatever their mode");

        const QString home = fresh_home();
        const QString path = ipc_path(home);
        // Made for every kind, so in the "none" row the folder exists and just the file is
        // missing.
        QDir().mkpath(home + QStringLiteral("/.korvel"));
        // The file has to be written before its mode is set to 0 below; the other way round,
        // put_file could not open it.
        if (kind == QLatin1String("file") || kind == QLatin1String("unreadable"))
            put_file(path, bytes);
        if (kind == QLatin1String("unreadable"))
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0) == 0);
        if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkpath(path));
        if (kind == QLatin1String("fifo"))
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);

        McpClient client;
        QVERIFY(client.start(home));
        QVERIFY(client.initialize().contains("result"));

        const json call = client.request(
            "tools/call", {{"name", "get_latest_diagnosis"}, {"arguments", json::object()}});
        QVERIFY2(call.contains("result"), call.dump().c_str());
        QCOMPARE(call["result"]["isError"], true);
        QVERIFY(!call["result"].contains("structuredContent"));
        QVERIFY2(QString::fromStdString(tool_text(call)).contains(says), tool_text(call).c_str());
        // Holds for every row, not just for the missing file: each failure text also tells the
        // user how to make a new diagnosis.
        QVERIFY(tool_text(call).find("Ctrl+Shift+Space") != std::string::npos);

        const json read = client.request("resources/read", {{"uri", "korvel://diagnosis/latest"}});
        QCOMPARE(read["error"]["code"], read_code);
        QCOMPARE(read["error"]["data"]["uri"], "korvel://diagnosis/latest");

        const json prompt =
            client.request("prompts/get", {{"name", "debug_with_latest_diagnosis"}});
        // The prompt has no error of its own here. It answers with a normal message holding the
        // tool's text, so the assistant still learns what is wrong.
        QCOMPARE(prompt["result"]["messages"][0]["content"]["text"], tool_text(call));

        QVERIFY(client.request("ping").contains("result"));
        QVERIFY(client.stray_output().isEmpty());
        QCOMPARE(client.process().state(), QProcess::Running);
    }

    // The rows cover a full record with quotes, line breaks, non-ASCII text and Markdown signs,
    // one without members, one whose members have unexpected types, and one that brings its own
    // created_at.
    void records_byte_for_byte_data() {
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("ordinary") << QByteArray(kOrdinaryRecord);
        QTest::newRow("empty") << QByteArray("{}");
        QTest::newRow("members that are not text") << QByteArray(
            R"({"summary":5,"confidence":null,"diagnosis":{"a":[1,2.5,true]},"extra":[]})");
        QTest::newRow("with created_at") << QByteArray(
            R"({"summary":"x","created_at":"2025-01-01T12:00:00Z","context_for_ai":"y"})");
    }

    // The text an assistant gets starts with the clipboard's Markdown exactly; the structured
    // content is the record; the resource is the file's text.
    void records_byte_for_byte() {
        QFETCH(QByteArray, record);
        const korvel::DiagnosisResponse parsed = korvel::parse_json_body(record.toStdString());
        const QString home = fresh_home();
        // Passed as text and not as json, so the writer gets the members in the order of the table
        // row; the comparisons below depend on that order.
        write_with_tray_writer(home, QStringList{QString::fromUtf8(record)});

        McpClient client;
        QVERIFY(client.start(home));
        QVERIFY(client.initialize().contains("result"));
        const json call = client.request("tools/call", {{"name", "get_latest_diagnosis"}});
        QCOMPARE(call["result"]["isError"], false);
        const std::string markdown = korvel::format_diagnosis_markdown(parsed).toStdString();
        const std::string text = tool_text(call);
        // If the answer were shorter than the Markdown, substr would give a shorter string and the
        // comparison would fail and return. That has to come before the next line, where substr
        // throws when its start lies past the end.
        QCOMPARE(text.substr(0, markdown.size()), markdown);
        const std::string rest = text.substr(markdown.size());
        // The "Created at" line with an age is required in every row, also for records without
        // created_at. Where the record has the member, the check below wants its own value shown.
        QVERIFY2(QRegularExpression(QStringLiteral("^\n\nCreated at: \\S+ \\(.* ago"))
                     .match(QString::fromStdString(rest))
                     .hasMatch(),
                 rest.c_str());
        if (parsed.contains("created_at"))
            QVERIFY(rest.find("2025-01-01T12:00:00Z") != std::string::npos);
        // Same members, same order, same values.
        const korvel::DiagnosisResponse structured =
            korvel::parse_json_body(call["result"]["structuredContent"].dump());
        // Comparing the serialized texts, and not the objects, makes a changed order of members
        // count as a difference.
        QCOMPARE(korvel::serialize_compact(structured), korvel::serialize_compact(parsed));

        const json read = client.request("resources/read", {{"uri", "korvel://diagnosis/latest"}});
        const json& content = read["result"]["contents"][0];
        QCOMPARE(content["mimeType"], "application/json");
        // The expected side is the tray's own serialization of the record, so the resource has to
        // hand on the file's layout and escapes as they are, not a fresh dump of parsed values.
        QCOMPARE(QByteArray::fromStdString(content["text"].get<std::string>()),
                 QByteArray::fromStdString(korvel::serialize_diagnosis(parsed)));

        const json prompt =
            client.request("prompts/get", {{"name", "debug_with_latest_diagnosis"}});
        const std::string message = prompt["result"]["messages"][0]["content"]["text"];
        QCOMPARE(prompt["result"]["messages"][0]["role"], "user");
        QVERIFY(message.find(markdown) != std::string::npos);
        QVERIFY(message.find("propose a fix") != std::string::npos);
    }

    // The folder does not exist when the server starts; it appears, the file is written, a
    // burst of replacements follows, the same record is written again, the file is deleted.
    void watching_the_folder() {
        const QString home = fresh_home();
        McpClient client;
        QVERIFY(client.start(home));
        QVERIFY(client.initialize().contains("result"));
        // With no diagnosis file the resource is not listed, yet subscribing to it in the next
        // step is accepted. A client can thus subscribe before the first diagnosis exists.
        QCOMPARE(client.request("resources/list")["result"]["resources"], json::array());
        QVERIFY(client.request("resources/subscribe", {{"uri", "korvel://diagnosis/latest"}})
                    .contains("result"));

        write_with_tray_writer(home, json{{"summary", "first"}});
        // The file's appearance sends two messages: the list has gained an entry, and the resource
        // subscribed to has new content.
        QVERIFY(client.wait_for_notification("notifications/resources/list_changed"));
        QVERIFY(client.wait_for_notification("notifications/resources/updated"));
        const json listed = client.request("resources/list")["result"]["resources"];
        QCOMPARE(listed.size(), std::size_t(1));
        QCOMPARE(listed[0]["uri"], "korvel://diagnosis/latest");
        QCOMPARE(listed[0]["mimeType"], "application/json");

        // A burst settles into few notifications, and the last record is what is read.
        const int burst = 20;
        std::vector<json> records;
        for (int i = 0; i < burst; ++i)
            records.push_back({{"summary", "burst " + std::to_string(i)}});
        write_with_tray_writer(home, records);
        QVERIFY(client.wait_for_notification("notifications/resources/updated"));
        // The first update may stand for a record from the middle of the burst, so the call is
        // repeated until the last of the records 0 to 19 is read or the macro's time runs out.
        QTRY_COMPARE(
            client.request(
                "tools/call",
                {{"name", "get_latest_diagnosis"}})["result"]["structuredContent"]["summary"],
            "burst 19");
        const int more = client.take_notifications("notifications/resources/updated");
        // 20 / 2 - 1 is 9, so at most 8 further updates may follow the one already waited for: 9
        // messages at most for 20 writes.
        QVERIFY2(more < burst / 2 - 1, qPrintable(QString::number(more)));

        // The same record again is no news.
        (void)client.take_notifications("notifications/resources/updated");
        // Taken before the write, so that the wait below is for a line logged from here on.
        const qsizetype mark = client.log_mark();
        write_with_tray_writer(home, json{{"summary", "burst 19"}});
        QVERIFY(
            client.wait_for_log(QRegularExpression(QStringLiteral("file is unchanged$")), mark));
        // The log line shows that the server has looked at the file again. Messages arrive in
        // order, so once the ping is answered, an update sent before it would have been received
        // and would be counted below.
        QVERIFY(client.request("ping").contains("result"));
        QCOMPARE(client.take_notifications("notifications/resources/updated"), 0);

        // Deleted: the list changes and the tool says there is none.
        QVERIFY(QFile::remove(ipc_path(home)));
        QVERIFY(client.wait_for_notification("notifications/resources/list_changed"));
        // A deletion is news for a subscriber as well as for the list.
        QVERIFY(client.wait_for_notification("notifications/resources/updated"));
        const json call = client.request("tools/call", {{"name", "get_latest_diagnosis"}});
        QCOMPARE(call["result"]["isError"], true);
        QCOMPARE(tool_text(call), NO_DIAGNOSIS);

        // After unsubscribing, a change still changes the list but sends no update.
        QVERIFY(client.request("resources/unsubscribe", {{"uri", "korvel://diagnosis/latest"}})
                    .contains("result"));
        write_with_tray_writer(home, json{{"summary", "again"}});
        // Waiting for the list change proves that the server noticed the new file; without it, a
        // count of zero updates could just mean that the check came too early.
        QVERIFY(client.wait_for_notification("notifications/resources/list_changed"));
        QVERIFY(client.request("ping").contains("result"));
        QCOMPARE(client.take_notifications("notifications/resources/updated"), 0);
    }

    // The whole folder goes away and comes back, as when a user clears ~/.korvel.
    void folder_removed_and_made_again() {
        const QString home = fresh_home();
        write_with_tray_writer(home, json{{"summary", "before"}});
        McpClient client;
        QVERIFY(client.start(home));
        QVERIFY(client.initialize().contains("result"));
        QVERIFY(client.request("resources/subscribe", {{"uri", "korvel://diagnosis/latest"}})
                    .contains("result"));
        QVERIFY(QDir(home + QStringLiteral("/.korvel")).removeRecursively());
        // The wait keeps the two steps apart: the server has noticed the loss before the folder
        // comes back. Otherwise it might see removal and return as a single change.
        QVERIFY(client.wait_for_notification("notifications/resources/list_changed"));
        // The new folder is another directory under the old name, so a watch held on the removed
        // one tells nothing about it. The server has to pick up the new one for the update to
        // arrive.
        write_with_tray_writer(home, json{{"summary", "after"}});
        QVERIFY(client.wait_for_notification("notifications/resources/updated"));
        QCOMPARE(client.request(
                     "tools/call",
                     {{"name", "get_latest_diagnosis"}})["result"]["structuredContent"]["summary"],
                 "after");
    }

    // A home folder that does not exist yet when the server starts: the nearest existing
    // ancestor is watched until the folders appear.
    void home_made_later() {
        // Three levels are missing below the existing folder: not, yet and .korvel. The writer
        // creates them in quick succession, and the server has to follow down to the last one and
        // still notice a file that may already be there when it arrives.
        const QString home = fresh_home() + QStringLiteral("/not/yet");
        McpClient client;
        QVERIFY(client.start(home));
        QVERIFY(client.initialize().contains("result"));
        QVERIFY(client.request("resources/subscribe", {{"uri", "korvel://diagnosis/latest"}})
                    .contains("result"));
        write_with_tray_writer(home, json{{"summary", "made"}});
        QVERIFY(client.wait_for_notification("notifications/resources/updated"));
        QCOMPARE(client.request(
                     "tools/call",
                     {{"name", "get_latest_diagnosis"}})["result"]["structuredContent"]["summary"],
                 "made");
    }
};

// Runs the tests on a QCoreApplication, so no display is needed, while QProcess still has the
// application object it relies on. The .moc include has to come after the class, because Q_OBJECT
// stands in a .cpp file and the generated code needs the full definition.
QTEST_GUILESS_MAIN(McpProtocolTest)
#include "test_mcp_protocol.moc"
