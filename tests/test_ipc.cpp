/*
 * Checks the text form of a diagnosis record and the file it is written to. Most tests parse JSON
 * into a record, serialize it and compare the bytes exactly, so a change in spacing, escapes,
 * member order or number spelling fails them. The others call write_diagnosis and read the file
 * back, looking also at the temporary file beside it. They share one data folder on disk, which is
 * wiped after each test.
 */
#include "testutil.h"

#include "core/errors.h"
#include "core/ipc.h"
#include "tray/config.h"
#include "tray/service/wire.h"

#include <QDir>
#include <QFile>

using namespace korvel;

using testutil::write_file;

namespace {

// The marker text keeps a file that can't be opened apart from an empty one, which gives an empty
// array.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

QString temporary_path() {
    return KORVEL_DIR() + QStringLiteral("/last_diagnosis.tmp");
}

// Two removals, because a test may leave a plain file at the folder's path: the first clears a
// folder with its contents, the second such a file.
void clear_data_folder() {
    QDir(KORVEL_DIR()).removeRecursively();
    QFile::remove(KORVEL_DIR());
}

DiagnosisResponse fixture_record() {
    return parse_json_body(read_all(testutil::fixture("ipc_record.json")).toStdString());
}

} // namespace

class IpcTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after every test function and every data row, so no row sees files left by
    // the one before.
    void cleanup() { clear_data_folder(); }

    void first_write_gives_the_exact_text_form() {
        // ipc_expected.json is written by hand and has no line end after its closing brace.
        const QByteArray expected = read_all(testutil::fixture("ipc_expected.json"));
        const DiagnosisResponse record = fixture_record();
        // The text is compared before anything is written, so a wrong form shows up apart from a
        // failed write.
        QCOMPARE(QByteArray::fromStdString(serialize_diagnosis(record)), expected);

        clear_data_folder(); // a machine that has never written anything
        write_diagnosis(record);
        QCOMPARE(read_all(IPC_PATH()), expected);
        QVERIFY(!QFile::exists(temporary_path()));
        // A reader gets back the record it was given, numbers included.
        QCOMPARE(parse_json_body(read_all(IPC_PATH()).toStdString()), record);
    }

    // For the inner object, x comes first with 1 and again with [3]: the output keeps x ahead of y
    // but gives it [3].
    void duplicate_member_keeps_first_place_and_last_value() {
        const DiagnosisResponse record = parse_json_body(
            R"({"a": 1, "summary": "first", "b": {"x": 1, "y": 2, "x": [3]}, "summary": "last"})");
        QCOMPARE(QByteArray::fromStdString(serialize_diagnosis(record)),
                 QByteArray("{\n"
                            "  \"a\": 1,\n"
                            "  \"summary\": \"last\",\n"
                            "  \"b\": {\n"
                            "    \"x\": [\n"
                            "      3\n"
                            "    ],\n"
                            "    \"y\": 2\n"
                            "  }\n"
                            "}"));
    }

    void text_form_edges_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty record") << QByteArray("{}") << QByteArray("{}");
        QTest::newRow("single member, no trailing comma")
            << QByteArray(R"({"k":"v"})") << QByteArray("{\n  \"k\": \"v\"\n}");
    }
    void text_form_edges() {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, text);
        QCOMPARE(
            QByteArray::fromStdString(serialize_diagnosis(parse_json_body(json.toStdString()))),
            text);
    }

    void compact_form_is_the_same_text_on_one_line() {
        const auto record = parse_json_body(R"({"a": [1, {"b": "\u00e9\n"}], "c": {}, "d": []})");
        QCOMPARE(QByteArray::fromStdString(serialize_compact(record)),
                 QByteArray(R"({"a":[1,{"b":"\u00e9\n"}],"c":{},"d":[]})"));
        QCOMPARE(parse_json_body(serialize_compact(record)), record);
    }

    // Passing these through a 64-bit integer or a double would change many of them: 1e400
    // overflows a double, 1.50 would lose its zero, and 18446744073709551616 is one more than an
    // unsigned 64-bit integer holds.
    void numbers_keep_value_and_spelling_data() {
        QTest::addColumn<QByteArray>("number");
        for (const char* n :
             {"123456789012345678901234567890", "-0", "1e400", "1.50", "-0.0", "1E+2", "2.5e-7",
              "0.1", "7", "-9223372036854775808", "18446744073709551615", "18446744073709551616"})
            QTest::newRow(n) << QByteArray(n);
    }
    void numbers_keep_value_and_spelling() {
        QFETCH(QByteArray, number);
        const DiagnosisResponse record =
            parse_json_body(("{\"n\": " + number + ", \"a\": [" + number + "]}").toStdString());
        const std::string text = serialize_diagnosis(record);
        QCOMPARE(QByteArray::fromStdString(text),
                 "{\n  \"n\": " + number + ",\n  \"a\": [\n    " + number + "\n  ]\n}");
        QCOMPARE(parse_json_body(text), record);
        // Equal records might still be spelled differently, so the text of a second round is
        // compared too.
        QCOMPARE(serialize_diagnosis(parse_json_body(text)), text);
        QCOMPARE(member_text(record, "n"), QString::fromLatin1(number));
    }

    void numbers_built_in_code_are_written_as_json() {
        DiagnosisResponse record = DiagnosisResponse::object();
        record["i"] = 42;
        record["d"] = 0.5;
        record["f"] = 3.0;
        record["b"] = DiagnosisResponse::binary({1, 2, 3}); // no JSON form: never the library's
        QCOMPARE(QByteArray::fromStdString(serialize_compact(record)),
                 QByteArray(R"({"i":42,"d":0.5,"f":3.0,"b":null})"));
    }

    void malformed_utf8_in_a_built_record_is_replaced() {
        // Parsed bodies are always valid UTF-8; a record built in code might not be.
        DiagnosisResponse record;
        // FF can't occur in UTF-8 and C3 lacks its second byte, so each gives one replacement and
        // the z survives. ED A0 80 would encode a surrogate, which UTF-8 forbids, and its three
        // bytes give three.
        record["s"] = std::string("a\xff\xc3z\xed\xa0\x80");
        QCOMPARE(QByteArray::fromStdString(serialize_diagnosis(record)),
                 QByteArray("{\n  \"s\": \"a\\ufffd\\ufffdz\\ufffd\\ufffd\\ufffd\"\n}"));
    }

    void second_write_replaces_the_whole_file() {
        write_diagnosis(fixture_record());
        const DiagnosisResponse small = parse_json_body(R"({"summary": "s"})");
        write_diagnosis(small);
        // Comparing the whole content would reveal any tail left from the first record.
        QCOMPARE(read_all(IPC_PATH()), QByteArray("{\n  \"summary\": \"s\"\n}"));
        QVERIFY(!QFile::exists(temporary_path()));
    }

    void failed_write_keeps_what_was_there_data() {
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("what"); // placed there first
        QTest::newRow("folder at the temporary file") << temporary_path() << "folder";
        QTest::newRow("folder at the IPC file, rename fails") << IPC_PATH() << "folder";
        QTest::newRow("file at the data folder") << KORVEL_DIR() << "file";
    }
    void failed_write_keeps_what_was_there() {
        QFETCH(QString, blocked);
        QFETCH(QString, what);
        // Writing first would create the data folder, and the plain file could not then take its
        // place. In that row both reads of the IPC file give the unreadable marker.
        if (blocked != KORVEL_DIR())
            write_diagnosis(parse_json_body(R"({"summary": "previous"})"));
        const QByteArray previous = read_all(IPC_PATH());
        if (what == "folder") {
            // Removes the IPC file just written, since a folder can't be made where a file stands.
            QFile::remove(blocked);
            QVERIFY(QDir().mkpath(blocked + QStringLiteral("/inside")));
        } else if (what == "file") {
            write_file(blocked, "not a folder");
        }

        QString text;
        try {
            write_diagnosis(parse_json_body(R"({"summary": "new"})"));
        } catch (const Error& e) {
            text = e.text();
        }
        // Also fails when nothing was thrown, as the text is then empty.
        QVERIFY2(text.contains(blocked), qPrintable(text));
        // Asks for a plain file, not mere existence, because one row puts a folder at this path.
        QVERIFY(!QFileInfo(temporary_path()).isFile()); // never left behind
        if (blocked == IPC_PATH())
            QVERIFY(QFileInfo(blocked + QStringLiteral("/inside")).isDir());
        else
            QCOMPARE(read_all(IPC_PATH()), previous);
    }
};

KORVEL_TEST_MAIN(IpcTest)
#include "test_ipc.moc"
