// One analysis at a time: the service in-process with a stand-in pipeline that holds its turn
// until the test lets it go.
#include "analyzer/analysis_slot.h"
#include "analyzer/service.h"
#include "analyzer/sqlite_store.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <httplib.h>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using korvel::analyzer::AnalysisSlot;

namespace {

// One file part named video, with CRLF line ends. The boundary "b" must match the one in the
// Content-Type that busy_service_answers_503() posts with, or the part can't be found.
const std::string BODY = "--b\r\nContent-Disposition: form-data; name=\"video\"; "
                         "filename=\"a.mp4\"\r\nContent-Type: video/mp4\r\n\r\nvideo\r\n--b--\r\n";

} // namespace

class AnalyzerQueueTest : public QObject {
    Q_OBJECT

private slots:
    void slot_turns_data() {
        QTest::addColumn<int>("max_waiting");
        QTest::addColumn<int>("max_wait_ms");
        QTest::addColumn<bool>("released");
        QTest::addColumn<bool>("second_gets_turn");
        QTest::newRow("waits for the release") << 1 << 60000 << true << true;
        QTest::newRow("no room to wait") << 0 << 60000 << true << false;
        QTest::newRow("wait runs out") << 1 << 50 << false << false;
    }
    // The first turn is taken here and the second is asked for on another thread, so the wait can
    // be seen from outside. A refused acquire() still returns a Turn, which converts to false.
    void slot_turns() {
        QFETCH(int, max_waiting);
        QFETCH(int, max_wait_ms);
        QFETCH(bool, released);
        QFETCH(bool, second_gets_turn);
        AnalysisSlot slot(max_waiting, std::chrono::milliseconds(max_wait_ms));
        std::optional<AnalysisSlot::Turn> first(slot.acquire());
        QVERIFY(bool(*first));
        auto second = std::async(std::launch::async, [&slot] { return bool(slot.acquire()); });
        // With no room to wait, the first turn is kept until the second has been refused; released
        // early, the second could find the slot free and get it. With room, it doesn't matter
        // whether the release comes before or during the second acquire().
        if (released && max_waiting > 0)
            first.reset();
        QCOMPARE(second.get(), second_gets_turn);
        // Does nothing in the first row, where the turn has already been given back.
        first.reset();
        QVERIFY(bool(slot.acquire())); // the slot is free again whatever happened
    }

    // With no room to wait, an upload during an analysis is answered 503 with a JSON body at
    // once; the running one finishes and the next one is served.
    void busy_service_answers_503() {
        QTemporaryDir dir;
        korvel::analyzer::SqliteStore store(
            dir.filePath(QStringLiteral("h.sqlite3")).toStdString());
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        int calls = 0;
        korvel::analyzer::ServiceOptions options;
        options.max_waiting = 0;
        korvel::analyzer::Service service(
            store,
            [&](const korvel::analyzer::AnalysisRequest&) {
                // Only the first call blocks. A later one must return at once, and a second
                // set_value() on the same promise would throw.
                if (++calls == 1) {
                    entered.set_value();
                    released.wait();
                }
                return nlohmann::ordered_json{{"summary", "ok"}};
            },
            options);
        const int port = service.bind(0);
        std::thread server([&service] { service.run(); });
        const auto post = [port] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            const auto res = c.Post("/analyze", BODY, "multipart/form-data; boundary=b");
            // No response becomes status 0 with an empty body, so a failed connection shows up as
            // a failed comparison.
            return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
        };
        auto first = std::async(std::launch::async, post);
        // Wait until the first upload is inside the pipeline. Otherwise the second could take the
        // turn itself and block on a release that comes only after it returns.
        entered.get_future().wait();
        const auto busy = post();
        release.set_value();
        const auto done = first.get();
        const auto next = post();
        service.stop();
        server.join();

        // The checks wait until the server thread is joined: a failing QCOMPARE returns from the
        // function, and destroying a joinable std::thread ends the program.
        QCOMPARE(busy.first, 503);
        QVERIFY(nlohmann::json::parse(busy.second)["error"].is_string());
        QCOMPARE(done.first, 200);
        QCOMPARE(done.second, std::string(R"({"summary":"ok"})"));
        QCOMPARE(next.first, 200);
    }
};

QTEST_GUILESS_MAIN(AnalyzerQueueTest)

#include "test_analyzer_queue.moc"
