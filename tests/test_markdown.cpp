/*
 * Checks the Markdown text made from a diagnosis record and where a copy of it ends up. The
 * rendering tests parse JSON into a record, format it and compare the whole text, so a changed
 * space or line end fails. The copy tests go through copy_diagnosis: it returns true when the
 * clipboard writer takes the text, otherwise it returns false and leaves the text in the fallback
 * file, and it throws when that file cannot be written either. The clipboard writer and the data
 * folder are shared by all tests, so both are reset after each one.
 */
#include "testutil.h"

#include "core/errors.h"
#include "tray/config.h"
#include "tray/ui/clipboard.h"

#include <QDir>
#include <QFile>

using namespace korvel;

using testutil::write_file;

namespace {

DiagnosisResponse record(const QByteArray& json) {
    return DiagnosisResponse::parse(json.toStdString());
}

// The template filled with the given members, written out here so that each row states
// exactly what the user pastes.
QString filled(const QString& summary, const QString& see, const QString& hear,
               const QString& interpretation, const QString& analysis, const QString& action,
               const QString& confidence, const QString& context) {
    // Joined with + and not with arg(), so a value such as "100%1 %2" goes in untouched. An empty
    // value still leaves its label with the space after it, and nothing follows the context, not
    // even a line end.
    return QStringLiteral("## Korvel \u2014 Visual Context\n\n**Summary:** ") + summary +
           QStringLiteral("\n\n**What I See:** ") + see + QStringLiteral("\n\n**What I Hear:** ") +
           hear + QStringLiteral("\n\n**Interpretation:** ") + interpretation +
           QStringLiteral("\n\n**Analysis:** ") + analysis +
           QStringLiteral("\n\n**Suggested Action:** ") + action +
           QStringLiteral("\n\n**Confidence:** ") + confidence + QStringLiteral("\n\n---\n\n") +
           context;
}

// Spelled out instead of calling filled() with empty values, so the template is also checked
// against a text that does not depend on that helper. The space after each label counts.
const QString kEmpty = QStringLiteral("## Korvel \u2014 Visual Context\n"
                                      "\n"
                                      "**Summary:** \n"
                                      "\n"
                                      "**What I See:** \n"
                                      "\n"
                                      "**What I Hear:** \n"
                                      "\n"
                                      "**Interpretation:** \n"
                                      "\n"
                                      "**Analysis:** \n"
                                      "\n"
                                      "**Suggested Action:** \n"
                                      "\n"
                                      "**Confidence:** \n"
                                      "\n"
                                      "---\n"
                                      "\n");

// Two steps because a test may have put a plain file where the folder belongs: removeRecursively
// does nothing for a file, and remove does nothing for a folder. It deletes whatever is at that
// path, so home must be the test's own.
void clear_data_folder() {
    QDir(KORVEL_DIR()).removeRecursively();
    QFile::remove(KORVEL_DIR());
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    // The marker tells a file that is missing or cannot be opened from one that is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

class MarkdownTest : public QObject {
    Q_OBJECT
private slots:
    // Runs after every test function and every data row, also after a failed one. The writer must
    // go because the one set below refers to a local variable of its test, which is gone by then.
    void cleanup() {
        set_clipboard_writer({});
        clear_data_folder();
    }

    void renders_template_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("markdown");

        QTest::newRow("empty record") << QByteArray("{}") << kEmpty;
        QTest::newRow("null record") << QByteArray("null") << kEmpty;
        QTest::newRow("null and empty members")
            << QByteArray(R"({"summary": null, "what_i_see": "", "confidence": null,
                              "context_for_ai": null})")
            << kEmpty;

        // The service's names differ from the headings: diagnosis fills Interpretation,
        // likely_cause Analysis and suggested_fix Suggested Action. session_id has no place in the
        // text, and "high" is shown as High.
        QTest::newRow("every member, service order and unknown members ignored")
            << QByteArray(R"({"context_for_ai": "ctx", "confidence": "high",
                              "suggested_fix": "fix", "likely_cause": "cause",
                              "diagnosis": "interp", "what_i_hear": "hear", "session_id": 7,
                              "what_i_see": "see", "summary": "sum"})")
            << QStringLiteral("## Korvel \u2014 Visual Context\n"
                              "\n"
                              "**Summary:** sum\n"
                              "\n"
                              "**What I See:** see\n"
                              "\n"
                              "**What I Hear:** hear\n"
                              "\n"
                              "**Interpretation:** interp\n"
                              "\n"
                              "**Analysis:** cause\n"
                              "\n"
                              "**Suggested Action:** fix\n"
                              "\n"
                              "**Confidence:** High\n"
                              "\n"
                              "---\n"
                              "\n"
                              "ctx");

        QTest::newRow("embedded line ends split the block, nothing escaped or indented")
            << QByteArray(R"({"summary": "first line\nsecond line", "what_i_hear": "a\r\nb"})")
            << filled("first line\nsecond line", "", "a\r\nb", "", "", "", "", "");

        // The four backslashes of the C++ literal are two in the JSON and one in the parsed text,
        // which is the one expected below.
        QTest::newRow("markdown characters unchanged")
            // (An ordinary literal: moc misreads a '#' inside a raw string.)
            << QByteArray("{\"summary\": \"**bold** # not a heading | a | b |\", "
                          "\"suggested_fix\": \"run `make` > log; <b>&amp;</b> \\\\ _x_\"}")
            << filled("**bold** # not a heading | a | b |", "", "", "", "",
                      "run `make` > log; <b>&amp;</b> \\ _x_", "", "");

        QTest::newRow("multi-paragraph context ends the text as it stands")
            << QByteArray(R"({"context_for_ai": "Para one.\n\nPara two:\n- item\n\n"})")
            << filled("", "", "", "", "", "", "", "Para one.\n\nPara two:\n- item\n\n");

        // Only null and absent members show as nothing; false is a value and is printed. The array
        // and the object lose the spaces of their source.
        QTest::newRow("non-text members as compact JSON, no percent expansion")
            << QByteArray(R"({"summary": 42, "what_i_see": ["a", 1, true],
                              "diagnosis": {"k": "v"}, "likely_cause": false,
                              "suggested_fix": "100%1 %2"})")
            << filled("42", R"(["a",1,true])", "", R"({"k":"v"})", "false", "100%1 %2", "", "");

        QTest::newRow("non-ASCII text unchanged")
            << QByteArray(R"({"summary": "caf\u00e9 \ud83d\ude00 \u2014 \u4e2d"})")
            << filled(QStringLiteral("caf\u00e9 \U0001F600 \u2014 \u4e2d"), "", "", "", "", "", "",
                      "");
    }
    void renders_template() {
        QFETCH(QByteArray, json);
        QFETCH(QString, markdown);
        QCOMPARE(format_diagnosis_markdown(record(json)), markdown);
    }

    // The first character goes to title case and the rest to lower case, so "very HIGH" becomes
    // "Very high" and not "Very High".
    void confidence_is_capitalised_data() {
        QTest::addColumn<QByteArray>("member"); // the member's JSON, or empty for absent
        QTest::addColumn<QString>("shown");

        QTest::newRow("HIGH") << QByteArray(R"("HIGH")") << "High";
        QTest::newRow("medium") << QByteArray(R"("medium")") << "Medium";
        QTest::newRow("very HIGH") << QByteArray(R"("very HIGH")") << "Very high";
        QTest::newRow("absent") << QByteArray() << "";
        QTest::newRow("empty") << QByteArray(R"("")") << "";
        QTest::newRow("null") << QByteArray("null") << "";
        QTest::newRow("number") << QByteArray("0.75") << "0.75";
        // U+01C6 is one character that looks like two letters. Its title case is U+01C5, with only
        // the first part capital; upper case would give U+01C4.
        QTest::newRow("title case differs from upper case")
            << QByteArray(R"("\u01c6ungla")") << QStringLiteral("\u01c5ungla");
        // One letter grows to two: the sharp s becomes "Ss", and "ICHER" after it becomes "icher".
        QTest::newRow("title case longer than the letter")
            << QByteArray(R"("\u00dfICHER")") << QStringLiteral("Ssicher");
        // Each letter is a surrogate pair and must be converted as a whole: U+10428 rises to
        // U+10400, and the U+10400 after it falls to U+10428. Working on single QChars would
        // change neither.
        QTest::newRow("first letter outside the BMP") << QByteArray(R"("\ud801\udc28\ud801\udc00")")
                                                      << QStringLiteral("\U00010400\U00010428");
        // A capital sigma has two lower-case forms: U+03C3 within the word and U+03C2 at its end.
        // Lowering letter by letter, without looking at the neighbours, would miss the second.
        QTest::newRow("final sigma") << QByteArray(R"("\u039c\u0388\u03a3\u039f\u03a3")")
                                     << QStringLiteral("\u039c\u03ad\u03c3\u03bf\u03c2");
    }
    void confidence_is_capitalised() {
        QFETCH(QByteArray, member);
        QFETCH(QString, shown);
        // isNull, not isEmpty, marks the absent member: only the default-constructed QByteArray is
        // null. The "empty" row holds two quote characters and the "null" row the word itself, so
        // both reach the JSON.
        const QByteArray json =
            member.isNull() ? QByteArray("{}") : "{\"confidence\": " + member + "}";
        QCOMPARE(format_diagnosis_markdown(record(json)),
                 filled("", "", "", "", "", "", shown, ""));
    }

    void copy_without_system_clipboard_writes_fallback() {
        // The offscreen platform keeps clipboard text inside the process only.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
        // The folder is gone at the first copy, so copy_diagnosis has to create it itself.
        clear_data_folder();
        const DiagnosisResponse first = record(R"({"summary": "line one\nline two \u00e9",
                                                   "context_for_ai": "long context"})");
        QCOMPARE(copy_diagnosis(first), false);
        QCOMPARE(read_all(FALLBACK_PATH()), format_diagnosis_markdown(first).toUtf8());

        // Each write replaces the whole file, whatever was longer before.
        const DiagnosisResponse second = record(R"({"summary": "s"})");
        QCOMPARE(copy_diagnosis(second), false);
        QCOMPARE(read_all(FALLBACK_PATH()), format_diagnosis_markdown(second).toUtf8());
    }

    void successful_copy_leaves_old_fallback_alone() {
        write_file(FALLBACK_PATH(), "old diagnosis\n");
        QString handed;
        // Returning true reports the text as delivered, and copy_diagnosis then leaves the file
        // alone. The file can therefore hold an older diagnosis than the clipboard.
        set_clipboard_writer([&](const QString& text) {
            handed = text;
            return true;
        });
        const DiagnosisResponse r = record(R"({"summary": "a\nb"})");
        QCOMPARE(copy_diagnosis(r), true);
        QCOMPARE(handed, format_diagnosis_markdown(r));
        QCOMPARE(read_all(FALLBACK_PATH()), QByteArray("old diagnosis\n"));
    }

    void fallback_that_cannot_be_written_throws_data() {
        QTest::addColumn<QString>("in_the_way");
        QTest::addColumn<QString>("what"); // placed there first
        QTest::newRow("folder at the fallback path") << FALLBACK_PATH() << "folder";
        QTest::newRow("file at the data folder") << KORVEL_DIR() << "file";
    }
    void fallback_that_cannot_be_written_throws() {
        QFETCH(QString, in_the_way);
        QFETCH(QString, what);
        // Clears the way so that the obstacle placed next is the only reason for the write to
        // fail.
        clear_data_folder();
        if (what == "folder")
            QVERIFY(QDir().mkpath(in_the_way));
        else
            write_file(in_the_way, "x");
        // Stays empty when nothing is thrown, and the check at the end then fails, so a missing
        // exception needs no check of its own.
        QString text;
        try {
            copy_diagnosis(record("{}"));
        } catch (const Error& e) {
            text = e.text();
        }
        // The message must name the path in the way. A longer path below it passes too, since only
        // containment is checked.
        QVERIFY2(text.contains(in_the_way), qPrintable(text));
    }
};

KORVEL_TEST_MAIN(MarkdownTest)
#include "test_markdown.moc"
