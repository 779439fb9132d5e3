// What the pipeline makes of screen text: HTTP statuses checked against their phrases, the
// vote across frames, error evidence and the bounded context.
#include "analyzer/pipeline/findings.h"
#include "analyzer/pipeline/record.h"
#include "analyzer/pipeline/text_vote.h"

#include "screen_fixture.h"

#include <QtTest>

using namespace korvel::analyzer;
using korvel::analyzer::test::line;
using korvel::analyzer::test::screen_of;

// Runs the text side of the pipeline on hand-written lines, so no image is read and each expected
// result is exact. Qt Test calls a slot once, or once for each row when a slot of the same name
// ending in _data fills a table. The tests hand text straight to find_http_statuses or vote, or
// build a ScreenReading with the fixture helpers line and screen_of and pass it to find_errors and
// compose_record, whose JSON fields they compare. The start-up test runs a separate program
// instead. The class has no fields, so no slot depends on another having run before it.
class PipelineText : public QObject {
    Q_OBJECT

private slots:
    // Each row must stream its values in the order of the columns: text, code, confirmed,
    // corrected. With code 0 the two flags are never looked at, because http_status returns before
    // it reaches them.
    void http_status_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");       // 0: no status found
        QTest::addColumn<bool>("confirmed"); // phrase agrees with the code read
        QTest::addColumn<bool>("corrected"); // code taken from the phrase
        QTest::newRow("status and phrase agree")
            << "HTTP/1.1 404 Not Found" << 404 << true << false;
        // 508 is a real status with a phrase of its own, so checking that the number exists would
        // not catch this misreading. Only the phrase after it shows that 500 was meant.
        QTest::newRow("digit misread, phrase decides")
            << "The server answered 508 Internal Server Error." << 500 << false << true;
        // The counterpart of the row above: the same digits stay 508 when the phrase that follows
        // belongs to 508.
        QTest::newRow("phrase of its own code")
            << "error 508 Loop Detected" << 508 << true << false;
        // With no phrase to compare, the status is still found, but it is neither confirmed nor
        // corrected.
        QTest::newRow("bare status after HTTP")
            << "upload failed: HTTP 503" << 503 << false << false;
        QTest::newRow("plain number is no status")
            << "Processing order 500 for warehouse Berlin" << 0 << false << false;
        // The code is followed by its own phrase, and that is enough to report it even in a
        // sentence that does not mention HTTP.
        QTest::newRow("ordinary word after a number")
            << "moved 302 Found items" << 302 << true << false;
        // Reading S as 5 gives 568, which is still not the code of this phrase, so the result 500
        // has to come from the phrase and counts as corrected.
        QTest::newRow("digits read as look-alike letters")
            << "ERROR: upload failed HTTP S68 Internal Server Error" << 500 << false << true;
        // By the same look-alikes SOS would turn into 505, but it holds no digit at all. It must
        // stay a word even between HTTP and a known phrase.
        QTest::newRow("a word is no status")
            << "HTTP SOS Internal Server Error" << 0 << false << false;
        // OK belongs to 200. So short a word must neither turn 500 into 200 nor make the number
        // count as a status.
        QTest::newRow("short phrase of another code")
            << "saved 500 OK records" << 0 << false << false;
    }
    void http_status() {
        QFETCH(QString, text);
        QFETCH(int, code);
        QFETCH(bool, confirmed);
        QFETCH(bool, corrected);
        const std::vector<HttpFinding> found = find_http_statuses(text.toStdString());
        if (code == 0) {
            // The message picks an empty text when nothing was found, since front() on an empty
            // vector is undefined.
            QVERIFY2(found.empty(), found.empty() ? "" : found.front().as_read.c_str());
            return;
        }
        // A failed QCOMPARE leaves the slot, so the accesses to found[0] below are reached only
        // when there is exactly one finding.
        QCOMPARE(found.size(), std::size_t{1});
        QCOMPARE(found[0].code, code);
        QCOMPARE(found[0].confirmed, confirmed);
        QCOMPARE(found[0].corrected, corrected);
        // The reason must fit the code finally reported, not the digits read: for the 508 that
        // became 500 it is compared with the phrase of 500.
        QCOMPARE(QString::fromStdString(found[0].reason),
                 QString::fromStdString(http_reason(code)));
    }

    void vote_data() {
        QTest::addColumn<QStringList>("readings");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one misread digit")
            << QStringList{"order 500", "order 508", "order 500"} << "order 500";
        // The wrong reading has the letter O in place of a zero and comes first, so a vote that
        // simply kept the first reading would fail here.
        QTest::newRow("misread first")
            << QStringList{"Total: 5O0", "Total: 500", "Total: 500"} << "Total: 500";
        QTest::newRow("single reading") << QStringList{"only once"} << "only once";
    }
    void vote() {
        QFETCH(QStringList, readings);
        QFETCH(QString, expected);
        std::vector<Reading> r;
        // All readings get the same 80, so that value cannot tip the result and only the agreement
        // between the texts decides.
        for (const QString& s : readings)
            r.push_back({s.toStdString(), 80});
        // The qualified name is needed: inside the class, plain vote would mean this slot, which
        // hides the free function.
        QCOMPARE(QString::fromStdString(korvel::analyzer::vote(r)), expected);
    }

    // A Python traceback as OCR reads it (curly quotes, "Line"): the exception, its message
    // and every file:line frame are found; the innermost frame is named in the record.
    void traceback_findings() {
        const ScreenReading s = screen_of({
            line("Traceback (most recent call last):", 1, 10),
            line("File \u201c/srv/app/orders.py\", Line 26, in <module>", 1, 20),
            // Both quotes misread, the opening one as two characters.
            line("File \"*/srv/app/orders.py*, line 16, in parse_order", 1, 30),
            line("ZeroDivisionError: division by zero", 1, 40),
            line("ERROR: upload failed: HTTP 500 Internal Server Error", 1, 50, true),
        });
        const Findings f = find_errors(s);
        QVERIFY(f.traceback);
        QCOMPARE(f.exceptions.size(), std::size_t{1});
        QCOMPARE(QString::fromStdString(f.exceptions[0].name), QStringLiteral("ZeroDivisionError"));
        QCOMPARE(QString::fromStdString(f.exceptions[0].message),
                 QStringLiteral("division by zero"));
        // Python prints the most recent call last, so the second frame is the innermost one. Its
        // path must come out without the stray characters that stand where the quotes were.
        QCOMPARE(f.frames.size(), std::size_t{2});
        QCOMPARE(QString::fromStdString(f.frames[1].file), QStringLiteral("/srv/app/orders.py"));
        QCOMPARE(f.frames[1].line, 16);
        QCOMPARE(QString::fromStdString(f.frames[1].function), QStringLiteral("parse_order"));
        QCOMPARE(f.red_lines.size(), std::size_t{1});
        QCOMPARE(f.http.size(), std::size_t{1});

        RecordInput in;
        in.duration = 8;
        const nlohmann::ordered_json r = compose_record(s, in);
        const QString summary = QString::fromStdString(r["summary"].get<std::string>());
        QVERIFY2(summary.contains("ZeroDivisionError") && summary.contains("orders.py:16"),
                 qPrintable(summary));
        QCOMPARE(QString::fromStdString(r["confidence"].get<std::string>()),
                 QStringLiteral("high"));
    }

    void dialog_findings() {
        ScreenReading s = screen_of({
            line("Could not save order 500.", 1, 300),
            line("The server answered 500", 1, 315),
            line("Internal Server Error.", 1, 328),
            line("OK", 1, 350),
        });
        // One common left edge, with y running from 300 to 350, places the four lines together as
        // one dialog.
        for (ScreenLine& l : s.lines)
            l.box.x = 600;
        const Findings f = find_errors(s);
        QCOMPARE(f.dialogs.size(), std::size_t{1});
        // The status was wrapped: "answered 500" / "Internal Server Error.".
        QCOMPARE(f.http.size(), std::size_t{1});
        // Neither line holds both the number and the phrase, so confirmed can be true only if the
        // two were joined. The 500 in "order 500" must not add a second finding.
        QCOMPARE(f.http[0].code, 500);
        QVERIFY(f.http[0].confirmed);
        QCOMPARE(QString::fromStdString(f.dialogs[0].title),
                 QStringLiteral("Could not save order 500."));
    }

    // A dialog's record: its whole text once (a line read twice where blocks overlap, once
    // with the icon before it), and the buttons it offers.
    void dialog_record_data() {
        QTest::addColumn<QStringList>("lines"); // text@x,y,width
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("seen");
        // Both readings end at nearly the same right edge, 60 + 410 = 470 and 113 + 358 = 471. The
        // wider one only adds the icon, read as "x)", on the left, and the text without it is the
        // one expected.
        QTest::newRow("icon read before the first line")
            << QStringList{"x) Could not save /srv/reports/q4-summary.ods:@60,300,410",
                           "Could not save /srv/reports/q4-summary.ods:@113,301,358",
                           "Permission denied (error 13).@113,318,230", "OK@436,348,22"}
            << "Error dialog: Could not save /srv/reports/q4-summary.ods: Permission denied "
               "(error 13)."
            << "A dialog \"Could not save /srv/reports/q4-summary.ods: Permission denied (error "
               "13).\" with the button OK.";
        // Retry is listed first but lies at x 450, to the right of Cancel at 380. The record names
        // buttons from left to right, not in the order they were read.
        QTest::newRow("buttons read one line each")
            << QStringList{"Could not open /var/lib/ledger/accounts.db: Disk quota "
                           "exceeded.@80,300,420",
                           "Retry@450,340,30", "Cancel@380,340,40"}
            << "Error dialog: Could not open /var/lib/ledger/accounts.db: Disk quota exceeded."
            << "A dialog \"Could not open /var/lib/ledger/accounts.db: Disk quota exceeded.\" "
               "with the buttons Cancel, Retry.";
        QTest::newRow("buttons in one line")
            << QStringList{"Delete the file?@80,300,120", "Cancel OK@380,340,90"}
            << "Error dialog: Delete the file?"
            << "A dialog \"Delete the file?\" with the buttons Cancel, OK.";
        // The readings differ only in the last character and lie one pixel apart, so comparing for
        // equal text would keep both.
        QTest::newRow("one line read two ways")
            << QStringList{"Permission denied (error 13).@113,301,230",
                           "Permission denied (error 13),@113,302,230", "OK@436,348,22"}
            << "Error dialog: Permission denied (error 13)."
            << "A dialog \"Permission denied (error 13).\" with the button OK.";
        QTest::newRow("the button read twice at one place")
            << QStringList{"Disk full.@80,300,80", "OK@436,348,22", "OK@436,349,21"}
            << "Error dialog: Disk full."
            << "A dialog \"Disk full.\" with the button OK.";
        QTest::newRow("the same line read twice")
            << QStringList{"Connection lost.@80,300,120", "Connection lost.@82,301,118",
                           "Close@300,330,30"}
            << "Error dialog: Connection lost."
            << "A dialog \"Connection lost.\" with the button Close.";
    }

    void dialog_record() {
        QFETCH(QStringList, lines);
        QFETCH(QString, summary);
        QFETCH(QString, seen);
        std::vector<ScreenLine> read;
        for (const QString& l : lines) {
            // The place is taken after the last @ and the text is everything before it, so a text
            // may itself contain an @.
            const QStringList place = l.section(QLatin1Char('@'), -1).split(QLatin1Char(','));
            ScreenLine sl =
                line(l.section(QLatin1Char('@'), 0, -2).toStdString(), 1, place[1].toInt());
            sl.box.x = place[0].toInt();
            sl.box.width = place[2].toInt();
            // With a height of 15, a second reading one pixel lower overlaps the first almost
            // entirely, while a true next line does not: in the first row a line at 301 ends at
            // 316 and the next begins at 318.
            sl.box.height = 15;
            read.push_back(sl);
        }
        RecordInput in;
        in.duration = 6;
        const nlohmann::ordered_json r = compose_record(screen_of(read), in);
        QCOMPARE(QString::fromStdString(r["summary"].get<std::string>()), summary);
        const QString what = QString::fromStdString(r["what_i_see"].get<std::string>());
        // Only contained, not equal, because what_i_see may say more than the dialog sentence.
        QVERIFY2(what.contains(seen), qPrintable(what));
    }

    // However much text the screen held, the context stays within its limit and keeps the
    // error evidence and the transcript, which come before and after the long timeline.
    void context_is_bounded() {
        std::vector<ScreenLine> lines;
        lines.push_back(line("KeyError: 'customer_id'", 0, 5));
        // Each line has 49 characters, about 29,400 in all before any separators. The running
        // number keeps the lines different, so dropping repeated lines cannot shorten them.
        for (int i = 0; i < 600; ++i)
            lines.push_back(line("INFO worker synced batch " + std::to_string(1000 + i) +
                                     " of customer records",
                                 0, 20 + i));
        RecordInput in;
        in.duration = 60;
        in.has_audio = true;
        in.transcript = "the import fails every time";
        in.description = "Import of customers breaks";
        const nlohmann::ordered_json r = compose_record(screen_of(std::move(lines)), in);
        const std::string context = r["context_for_ai"].get<std::string>();
        // size() counts bytes, so the limit is checked in bytes of UTF-8, not in characters.
        QVERIFY2(context.size() <= CONTEXT_LIMIT, qPrintable(QString::number(context.size())));
        // rfind with position 0 tries only the very start of the string, so this checks that the
        // context begins with the error section.
        QVERIFY(context.rfind("## Errors seen on screen\n- [0:00] exception KeyError", 0) == 0);
        QVERIFY(context.find("Import of customers breaks") != std::string::npos);
        QVERIFY(context.find("machine transcription, low reliability") != std::string::npos);
        QVERIFY(context.find("the import fails every time") != std::string::npos);
    }

    // The start-up helper: without the limit the program runs again (same process, same
    // arguments) with OMP_THREAD_LIMIT=1; with it, it just goes on.
    void single_thread_ocr_data() {
        QTest::addColumn<QString>("limit"); // empty: not in the environment
        QTest::newRow("missing") << QString();
        QTest::newRow("another value") << "4";
        QTest::newRow("already one") << "1";
    }
    void single_thread_ocr() {
        QFETCH(QString, limit);
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removed first, so that a limit set in the environment of the test run cannot leak into
        // the row where it should be missing.
        env.remove("OMP_THREAD_LIMIT");
        if (!limit.isEmpty())
            env.insert("OMP_THREAD_LIMIT", limit);
        probe.setProcessEnvironment(env);
        probe.start(KORVEL_OMP_PROBE, {"an argument"});
        QVERIFY(probe.waitForStarted());
        // Read while the probe runs, because QProcess reports 0 once it has ended. If the helper
        // started a child instead of replacing the program in place, the number printed later
        // would differ from this one.
        const qint64 pid = probe.processId();
        QVERIFY(probe.waitForFinished(30000));
        QCOMPARE(probe.exitCode(), 0);
        const QStringList out =
            QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split(' ');
        // Four parts: the process id, the limit, and the single argument "an argument", which the
        // split at spaces cuts in two.
        QCOMPARE(out.size(), 4);
        QCOMPARE(out[0].toLongLong(), pid);
        QCOMPARE(out[1], QStringLiteral("1"));
        QCOMPARE(out[2] + " " + out[3], QStringLiteral("an argument"));
    }

    // The likely cause from what led up to the error, only where a line read on screen before
    // it shows the value, with how sure it is; a source line stays a source line, no frame.
    void likely_cause_from_screen_data() {
        QTest::addColumn<QStringList>("lines"); // "seconds|text"
        QTest::addColumn<QString>("cause");     // empty: the cause cites no screen line
        QTest::addColumn<int>("frames");
        // The failing line "return orders[0]" names the same variable as the earlier "orders =
        // []", and that tie earns medium confidence. Only the File line counts as a frame, hence
        // 1.
        QTest::newRow("an empty list the failing code uses")
            << QStringList{"1|orders = []", "3|Traceback (most recent call last):",
                           "3|File \"/srv/app/report.py\", line 12, in first_order",
                           "3|    return orders[0]", "3|IndexError: list index out of range"}
            << "The screen showed \"orders = []\" at 0:01, before the error, and the code on "
               "screen uses orders: an empty list there is the likely cause (confidence: medium"
            << 1;
        // No code on screen mentions items, so the empty list is still offered as a cause, but
        // only with low confidence.
        QTest::newRow("a file's empty list nothing ties")
            << QStringList{"1|\"items\": []", "3|ZeroDivisionError: division by zero"}
            << "an empty list there may be the cause (confidence: low" << 0;
        QTest::newRow("a zero the code divides by")
            << QStringList{"1|count = 0", "3|    avg = total / count",
                           "3|ZeroDivisionError: division by zero"}
            << "uses count: a zero there is the likely cause (confidence: medium" << 0;
        QTest::newRow("a None the code uses")
            << QStringList{"1|user = None", "3|    print(user.name)",
                           "3|AttributeError: 'NoneType' object has no attribute 'name'"}
            << "a missing value there is the likely cause" << 0;
        // Unlike an empty list, a lone zero is too common to be offered, even at low confidence,
        // when no code ties it to the error.
        QTest::newRow("a zero nothing ties")
            << QStringList{"1|errors: 0", "3|ZeroDivisionError: division by zero"} << QString()
            << 0;
        // The list appears at second 5, after the error at second 3, so it cannot have led up to
        // it.
        QTest::newRow("shown only after the error")
            << QStringList{"3|IndexError: list index out of range", "5|orders = []"} << QString()
            << 0;
        // customerId and customer_id are the same once case and underscores are ignored, which is
        // what makes the first a likely misspelling of the second.
        QTest::newRow("a key the data spells another way")
            << QStringList{"1|{\"id\": 7, \"customerId\": 42}", "3|    cid = order['customer_id']",
                           "3|KeyError: 'customer_id'"}
            << "the data has the key 'customerId' where the code asks for 'customer_id', the "
               "likely cause (confidence: medium"
            << 0;
        QTest::newRow("data without a look-alike key")
            << QStringList{"1|{\"id\": 7, \"name\": \"Ada\"}", "3|KeyError: 'customer_id'"}
            << QString() << 0;
        // The code does name orders, but as a key looked up in data. The name matching alone is
        // not enough: the kind of value must also fit the kind of error.
        QTest::newRow("an empty list explains no KeyError")
            << QStringList{"1|orders = []", "3|    total = data['orders']", "3|KeyError: 'orders'"}
            << QString() << 0;
    }
    void likely_cause_from_screen() {
        QFETCH(QStringList, lines);
        QFETCH(QString, cause);
        QFETCH(int, frames);
        std::vector<ScreenLine> screen;
        for (const QString& l : lines) {
            // Only the first bar separates the time from the text, so the text may contain bars of
            // its own.
            const qsizetype bar = l.indexOf('|');
            // Lines are stacked 12 apart in the order listed, at y 10, 22, 34 and so on, which
            // keeps code and traceback lines in reading order.
            screen.push_back(line(l.mid(bar + 1).toStdString(), l.left(bar).toDouble(),
                                  10 + 12 * static_cast<int>(screen.size())));
        }
        const ScreenReading s = screen_of(std::move(screen));
        QCOMPARE(static_cast<int>(find_errors(s).frames.size()), frames);
        RecordInput in;
        in.duration = 6;
        const nlohmann::ordered_json r = compose_record(s, in);
        const QString got = QString::fromStdString(r["likely_cause"].get<std::string>());
        // With no cause expected, the field may still hold some other text. It just must not cite
        // a screen line as evidence.
        if (cause.isEmpty())
            QVERIFY2(!got.contains("The screen showed"), qPrintable(got));
        else
            QVERIFY2(got.contains(cause), qPrintable(got));
    }

    // An empty reading and an input with only a duration must still give a full record that admits
    // what is missing. has_audio is left at its default, which has to mean no sound track.
    void nothing_found_is_said_honestly() {
        RecordInput in;
        in.duration = 5;
        const nlohmann::ordered_json r = compose_record(ScreenReading{}, in);
        QCOMPARE(QString::fromStdString(r["confidence"].get<std::string>()),
                 QStringLiteral("none"));
        QCOMPARE(QString::fromStdString(r["what_i_hear"].get<std::string>()),
                 QStringLiteral("The recording has no sound track."));
    }
};

// This main creates a QCoreApplication, so the tests need no display, yet QProcess has the
// application object it expects.
QTEST_GUILESS_MAIN(PipelineText)
#include "test_pipeline_text.moc"
