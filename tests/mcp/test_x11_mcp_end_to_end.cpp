// The whole road once: the real dalvo on display :0 records the screen on the hotkey, the
// loopback analysis service answers, and korvel-mcp, started before and subscribed, tells its
// client that a new diagnosis is there; the tool then returns that record.
#include "desktop_session.h"
#include "fixtures/service_fixture.h"
#include "mcp_client.h"
#include "testutil.h"

#include <QDir>

using mcptest::json;
using testutil::DesktopSession;
using testutil::Program;

using testutil::press_hotkey;

namespace {

// Adjacent raw literals that join into one JSON object. The record is compared as ordered_json, so
// member order counts, and the é and the emoji carry non-ASCII text through the whole road.
const char* kDiagnosis =
    R"({"summary":"Save button ignores clicks","what_i_see":"A form","what_i_hear":"",)"
    R"("diagnosis":"Handler not bound","likely_cause":"Script fails: café 🚀",)"
    R"("suggested_fix":"Check the console","confidence":"HIGH",)"
    R"("context_for_ai":"Form at /settings.","session_id":7})";

// Compared as a prefix of the tool's text, so more may follow it. "HIGH" from the service is
// expected as "High", and the empty what_i_hear leaves its label with a trailing space.
const char* kMarkdown = "## Korvel — Visual Context\n\n"
                        "**Summary:** Save button ignores clicks\n\n"
                        "**What I See:** A form\n\n"
                        "**What I Hear:** \n\n"
                        "**Interpretation:** Handler not bound\n\n"
                        "**Analysis:** Script fails: café 🚀\n\n"
                        "**Suggested Action:** Check the console\n\n"
                        "**Confidence:** High\n\n"
                        "---\n\n"
                        "Form at /settings.";

} // namespace

// The bus and the service are members, so they outlive the slot's locals: when a QVERIFY returns
// early, dalvo and the client end first.
class McpEndToEndTest : public QObject {
    Q_OBJECT
    DesktopSession session;
    testutil::ServiceFixture service;

private slots:
    void hotkey_to_assistant() {
        QVERIFY2(session.start(), qPrintable(session.error()));
        QVERIFY2(service.start(testutil::home() + QStringLiteral("/service")),
                 qPrintable(service.error()));
        // Set before dalvo runs, so the upload gets this body.
        QVERIFY(service.set_control({{"/analyze", {{"body", kDiagnosis}}}}));
        const QString home = testutil::home() + QStringLiteral("/user");
        QDir().mkpath(home);

        // The assistant's server runs first, before ~/.korvel exists.
        mcptest::McpClient client;
        QVERIFY(client.start(home));
        QCOMPARE(client.initialize()["result"]["protocolVersion"], "2025-11-25");
        QVERIFY(client.request("resources/subscribe", {{"uri", "korvel://diagnosis/latest"}})
                    .contains("result"));
        // An error at this point shows that no record exists yet; the one returned later must come
        // from this recording.
        QCOMPARE(
            client.request("tools/call", {{"name", "get_latest_diagnosis"}})["result"]["isError"],
            true);

        Program dalvo(QStringLiteral(KORVEL_DALVO));
        // The same home as the client's, which is how both programs meet in ~/.korvel.
        QProcessEnvironment env = session.program_environment(home);
        env.insert(QStringLiteral("KORVEL_API_URL"), service.base_url());
        QVERIFY(session.start_tray(dalvo, env));
        QVERIFY(session.ready_without_microphone(dalvo));

        // Taken before the press: a tooltip that arrives at once is still found, and earlier ones
        // are skipped.
        int from = session.mark();
        QVERIFY(press_hotkey());
        QVERIFY(!session
                     .wait_for(QStringLiteral("tooltip"), 60000, from,
                               [](const QJsonObject& e) {
                                   return e.value(QStringLiteral("title")).toString() ==
                                          QStringLiteral("Korvel — Recording... 59s remaining");
                               })
                     .isEmpty());
        // The second press waits for this, since a stop before anything is written would leave
        // nothing to analyse.
        QVERIFY(testutil::recording_has_begun(home));
        QVERIFY(press_hotkey());

        // Waiting for the notification first proves that the subscription works; the tool call
        // alone would not.
        QVERIFY(client.wait_for_notification("notifications/resources/updated", 90000));
        const json call = client.request("tools/call", {{"name", "get_latest_diagnosis"}});
        QCOMPARE(call["result"]["isError"], false);
        QCOMPARE(call["result"]["structuredContent"], json::parse(kDiagnosis));
        const std::string text = call["result"]["content"][0]["text"];
        QCOMPARE(QString::fromStdString(text.substr(0, std::string(kMarkdown).size())),
                 QString::fromUtf8(kMarkdown));

        QVERIFY(session.click(QStringLiteral("Quit")));
        QVERIFY(dalvo.wait_for_exit());
        // End of input asks the server to finish by itself, so exit code 0 means an orderly end.
        client.process().closeWriteChannel();
        QVERIFY(client.wait_for_exit());
        QCOMPARE(client.process().exitCode(), 0);
    }
};

KORVEL_TEST_MAIN(McpEndToEndTest)
#include "test_x11_mcp_end_to_end.moc"
