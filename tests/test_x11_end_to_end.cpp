// A whole session as a user has it: the real dalvo on display :0 with a fake desktop on a
// private session bus, the real ffmpeg recording the screen, the hotkey pressed with xdotool,
// and the loopback analysis service.
#include "desktop_session.h"
#include "fixtures/service_fixture.h"
#include "testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

using nlohmann::json;
using testutil::DesktopSession;
using testutil::Program;

using testutil::press_hotkey;
using testutil::read_clipboard;

namespace {

// What the service answers: members in the service's order, one the program never reads, and
// text that the IPC file must escape.
const char* kDiagnosis =
    R"({"summary":"Save button ignores clicks","what_i_see":"A form; the Save )"
    R"(button is clicked twice","what_i_hear":"\"It does nothing\"","diagnosis":)"
    R"("Handler not bound","likely_cause":"Script fails to load: café 🚀",)"
    R"("suggested_fix":"Check the console","confidence":"HIGH",)"
    R"("context_for_ai":"Form at /settings.\nSave has no effect.","session_id":7})";

const char* kIpcFile = "{\n"
                       "  \"summary\": \"Save button ignores clicks\",\n"
                       "  \"what_i_see\": \"A form; the Save button is clicked twice\",\n"
                       "  \"what_i_hear\": \"\\\"It does nothing\\\"\",\n"
                       "  \"diagnosis\": \"Handler not bound\",\n"
                       "  \"likely_cause\": \"Script fails to load: caf\\u00e9 \\ud83d\\ude80\",\n"
                       "  \"suggested_fix\": \"Check the console\",\n"
                       "  \"confidence\": \"HIGH\",\n"
                       "  \"context_for_ai\": \"Form at /settings.\\nSave has no effect.\",\n"
                       "  \"session_id\": 7\n"
                       "}";

// The clipboard text for the same answer. Labels differ from member names: diagnosis goes under
// Interpretation, likely_cause under Analysis and suggested_fix under Suggested Action. "HIGH"
// turns into "High", context_for_ai follows the rule without a label, session_id is left out, and
// accents and emoji stay unescaped.
const char* kMarkdown = "## Korvel — Visual Context\n\n"
                        "**Summary:** Save button ignores clicks\n\n"
                        "**What I See:** A form; the Save button is clicked twice\n\n"
                        "**What I Hear:** \"It does nothing\"\n\n"
                        "**Interpretation:** Handler not bound\n\n"
                        "**Analysis:** Script fails to load: café 🚀\n\n"
                        "**Suggested Action:** Check the console\n\n"
                        "**Confidence:** High\n\n"
                        "---\n\n"
                        "Form at /settings.\nSave has no effect.";

// Gives bare file names. A directory that does not exist also gives an empty list.
QStringList recordings(const QString& home) {
    return QDir(home + QStringLiteral("/.korvel/recordings")).entryList(QDir::Files);
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
    DesktopSession session;
    testutil::ServiceFixture service;
    // The home handed to the dalvo process, set in initTestCase. It is kept apart from the
    // service's directory, and the recordings and the IPC file are looked up under it.
    QString home;

    // The tooltip event whose title is `title`, at `from` or later.
    QJsonObject wait_for_tooltip(const QString& title, int from, int timeout_ms = 60000) {
        // Callers take an empty object to mean that no such tooltip came in time.
        return session.wait_for(QStringLiteral("tooltip"), timeout_ms, from,
                                [&](const QJsonObject& e) {
                                    return e.value(QStringLiteral("title")).toString() == title;
                                });
    }

    // Presses the hotkey, lets ffmpeg write the screen for a while, presses again.
    void record_a_few_seconds(Program& dalvo) {
        // Taken before the key press, so a tooltip that appears at once is still found. Both
        // recordings of the test show the same titles, and the mark keeps the second from being
        // satisfied by the first one's events.
        const int from = session.mark();
        QVERIFY(press_hotkey());
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 60s remaining"), from)
                     .isEmpty());
        // Two countdown steps: the recording has run for a couple of seconds.
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Recording... 58s remaining"), from)
                     .isEmpty());
        // The next press ends the recording, so whatever must hold while it is under way is
        // checked before it.
        QVERIFY(dalvo.process().state() == QProcess::Running);
        QVERIFY(testutil::recording_has_begun(home));
        // Returns without waiting for the outcome. The caller waits for that, from a mark it took
        // before calling.
        QVERIFY(press_hotkey());
    }

private slots:
    void initTestCase() {
        QVERIFY2(session.start(), qPrintable(session.error()));
        QVERIFY2(service.start(testutil::home() + QStringLiteral("/service")),
                 qPrintable(service.error()));
        // The answer is passed as one string and not as a json object, because nlohmann::json
        // sorts members by name and kIpcFile depends on the order in kDiagnosis.
        QVERIFY(service.set_control({{"/analyze", {{"body", kDiagnosis}}}}));
        home = testutil::home() + QStringLiteral("/user");
        QDir().mkpath(home);
    }

    // Two sessions in one run of the program, the first answered and the second with the service
    // stopped. The order matters: the first must leave no recording behind for the final count of
    // 1 to mean the failed one.
    void hotkey_to_clipboard_then_service_gone() {
        Program dalvo(QStringLiteral(KORVEL_DALVO));
        QProcessEnvironment env = session.program_environment(home);
        // A process gets its environment when it starts, so the address has to be in place before
        // start_tray.
        env.insert(QStringLiteral("KORVEL_API_URL"), service.base_url());
        QVERIFY(session.start_tray(dalvo, env));
        QVERIFY(session.ready_without_microphone(dalvo));

        int from = session.mark();
        record_a_few_seconds(dalvo);
        // Titles are compared whole. This one has two hyphens where the recording and idle titles
        // have a dash.
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel -- Ready"), from).isEmpty());
        // No condition is given here, so any notification since the mark will do, and its fields
        // are checked afterwards.
        const QJsonObject note = session.wait_for(QStringLiteral("notification"), 20000, from);
        QCOMPARE(note.value(QStringLiteral("summary")).toString(), QStringLiteral("Korvel"));
        QCOMPARE(note.value(QStringLiteral("body")).toString(),
                 QStringLiteral("Analysis complete -- paste into any AI tool"));
        // In milliseconds: five seconds for a success, against eight for the failure further down.
        QCOMPARE(note.value(QStringLiteral("expire_timeout")).toInt(), 5000);

        // The service got the recording, whole, with the device's identity.
        const auto records = service.records();
        // QCOMPARE needs the same type on both sides, hence the size_t. The exact count also rules
        // out a second upload.
        QCOMPARE(records.size(), size_t(1));
        const json& request = records[0];
        QCOMPARE(request["path"], "/analyze");
        const json& parts = request["multipart"]["parts"];
        QCOMPARE(parts.size(), size_t(1));
        QCOMPARE(parts[0]["name"], "video");
        QCOMPARE(parts[0]["content_type"], "video/mp4");
        const QString file_name = QString::fromStdString(parts[0]["filename"].get<std::string>());
        // For example, dalvo_20250101_120000.mp4 matches. The anchors refuse a name sent with its
        // directory in front.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^dalvo_\d{8}_\d{6}\.mp4$)"))
                     .match(file_name)
                     .hasMatch(),
                 qPrintable(file_name));
        // The record gives the path of a file with the received bytes, so this reads what arrived
        // and not the recording in the user's home.
        QFile sent(QString::fromStdString(parts[0]["file"].get<std::string>()));
        QVERIFY(sent.open(QIODevice::ReadOnly));
        const QByteArray mp4 = sent.readAll();
        QVERIFY(mp4.size() > 1000);
        QVERIFY(mp4.indexOf("moov") < mp4.indexOf("mdat")); // ffmpeg finished the file
        // Only the lengths of the two identity headers are checked, not their values.
        QCOMPARE(testutil::ServiceFixture::header(request, "X-Device-ID").size(), size_t(36));
        QCOMPARE(testutil::ServiceFixture::header(request, "X-Hardware-Fingerprint").size(),
                 size_t(64));
        QCOMPARE(testutil::ServiceFixture::header(request, "Authorization"), "");

        QFile ipc(home + QStringLiteral("/.korvel/last_diagnosis.json"));
        QVERIFY(ipc.open(QIODevice::ReadOnly));
        // Compared as bytes and not as parsed JSON, so indentation, member order and escapes are
        // all part of the check.
        QCOMPARE(ipc.readAll(), QByteArray(kIpcFile));
        QCOMPARE(read_clipboard(), QString::fromUtf8(kMarkdown));
        QVERIFY(recordings(home).isEmpty()); // deleted after the analysis

        // The service goes away: the next session says so and the tray is idle again.
        service.stop();
        // A fresh mark, or the first session's tooltips and notification would satisfy the waits
        // below.
        from = session.mark();
        record_a_few_seconds(dalvo);
        const QJsonObject failure =
            session.wait_for(QStringLiteral("notification"), 60000, from, [](const QJsonObject& e) {
                // Passes over notifications with an empty body and takes the first that has text.
                return e.value(QStringLiteral("body")).toString() != QString();
            });
        QCOMPARE(failure.value(QStringLiteral("body")).toString(),
                 QStringLiteral("Could not connect to Korvel backend. Is it running?"));
        QCOMPARE(failure.value(QStringLiteral("expire_timeout")).toInt(), 8000);
        // After a failure the tray goes to Idle, not to the Ready title that follows a finished
        // analysis.
        QVERIFY(!wait_for_tooltip(QStringLiteral("Korvel — Idle"), from).isEmpty());
        QCOMPARE(recordings(home).size(), 1); // kept for the user after a failure

        from = session.mark();
        QVERIFY(session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        // The exit code means something only after a normal exit, so the status is checked first.
        QCOMPARE(dalvo.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(dalvo.process().exitCode(), 0);
    }
};

KORVEL_TEST_MAIN(EndToEndTest)
#include "test_x11_end_to_end.moc"
