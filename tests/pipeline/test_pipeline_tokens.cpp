// Key tokens settled by vote: over the frames that read one line, over the places the same
// token stands on one screen, and by the shape of what the token is.
#include "analyzer/pipeline/known_names.h"
#include "analyzer/pipeline/record.h"
#include "analyzer/pipeline/token_vote.h"

#include "screen_fixture.h"

#include <QtTest>

using namespace korvel::analyzer;
using korvel::analyzer::test::line_read;
using korvel::analyzer::test::screen_of;

namespace {

// Each entry one line on screen, its readings in the frames that saw it joined by '|'.
ScreenReading screen_from(const QStringList& lines) {
    std::vector<ScreenLine> out;
    int y = 10;
    for (const QString& l : lines) {
        std::vector<std::string> readings;
        // A text with no '|' gives one reading. Split neither trims nor drops empty parts, so
        // spaces around '|' would become part of a reading, and a row cannot show a literal '|' on
        // its screen. Adjacent string literals in the rows join before this runs, so one ending in
        // '|' is continued by the next as another reading of the same line.
        for (const QString& r : l.split('|'))
            readings.push_back(r.toStdString());
        out.push_back(line_read(readings, 1, y));
        y += 12;
    }
    return screen_of(std::move(out));
}

// A line's text with the bytes marked unsure between « and », and the text and marks back from
// that form.
QString marked(const ScreenLine& l) {
    // Writes a mark where the flag changes from one byte to the next, not around each byte, so a
    // run of unsure bytes shares one pair: flags true, true, false over "abc" give «ab»c.
    QString out;
    bool inside = false;
    for (std::size_t i = 0; i < l.text.size(); ++i) {
        // A flag vector shorter than the text is allowed for: bytes past its end count as sure.
        const bool unsure = i < l.unsure.size() && l.unsure[i];
        if (unsure != inside)
            out += unsure ? QChar(0xAB) : QChar(0xBB);
        inside = unsure;
        // Goes byte by byte so that the index matches the flags. A character of several UTF-8
        // bytes would come out as several characters, so expected texts that go through here have
        // to be ASCII apart from the marks.
        out += QChar::fromLatin1(l.text[i]);
    }
    // A run that reaches the end of the line has no later change of flag to close it.
    return inside ? out + QChar(0xBB) : out;
}

// The inverse of marked(), but it sets flags only and leaves the text alone. The argument without
// its marks has to be the line's text, because flags are assigned by counting characters: "«8»080"
// over "8080" gives true, false, false, false.
void mark(ScreenLine& l, const QString& with_marks) {
    l.unsure.assign(l.text.size(), false);
    std::size_t at = 0;
    bool inside = false;
    for (const QChar c : with_marks) {
        // A mark switches the state without advancing the position, as it stands for no byte of
        // the text. Characters beyond the end of the text are ignored.
        if (c == QChar(0xAB) || c == QChar(0xBB))
            inside = c == QChar(0xAB);
        else if (at < l.unsure.size())
            l.unsure[at++] = inside;
    }
}

} // namespace

// Qt Test runs each private slot as a test, and a slot with a matching _data slot once for each
// row that one adds. All but the first test build a synthetic screen with screen_from(), let the
// tokens be settled in place or inside compose_record(), then compare texts, unsure marks or
// record fields. No state is shared between rows, so a row can be added or removed on its own.
class PipelineTokens : public QObject {
    Q_OBJECT

private slots:
    void confusable_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("6 and 0") << "8680"
                                 << "8080" << true;
        // Two substitutions in one token still make a pair: S for 5 and 6 for 0.
        QTest::newRow("letters for digits") << "S62"
                                            << "502" << true;
        QTest::newRow("l and 1") << "447l"
                                 << "4471" << true;
        // The two texts differ in length, since a pair of letters stands for one, so a comparison
        // position by position would not find this.
        QTest::newRow("rn and m") << "/tmp/rnain.py"
                                  << "/tmp/main.py" << true;
        QTest::newRow("another digit") << "8081"
                                       << "8080" << false;
        QTest::newRow("another letter") << "sain"
                                        << "main" << false;
        // Equal texts give false, so a caller that wants "same or alike" has to test equality
        // itself.
        QTest::newRow("one text is no pair") << "8080"
                                             << "8080" << false;
    }
    void confusable() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        // Qualified because the slot of the same name hides the function under test inside this
        // class.
        QCOMPARE(korvel::analyzer::confusable(a.toStdString(), b.toStdString()), same);
    }

    // Both columns hold one entry per screen line: "lines" with all its readings, "settled" with
    // the single text expected afterwards. The rows fall into two groups, those where a token must
    // change and those where a tempting change must not happen.
    void settle_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("settled");

        // Frames that each misread another token: no reading is right as a whole.
        QTest::newRow("each token by its own majority")
            << QStringList{"connect to 127.0.0.1:8680 from /tmp/a.sock|"
                           "connect to 127.0.0.1:8080 from /tep/a.sock|"
                           "connect to 127.0.0.1:8080 fron /tmp/a.sock"}
            << QStringList{"connect to 127.0.0.1:8080 from /tmp/a.sock"};
        // Each frame is wrong in a different place: the function in the first, the file in the
        // second, the line number in the third. Each right token still has two votes to one, so
        // the expected line equals none of the three readings.
        QTest::newRow("file, line and function of a frame")
            << QStringList{"File \"/srv/app/orders.py\", line 46, in sain|"
                           "File \"/srv/app/0rders.py\", line 46, in main|"
                           "File \"/srv/app/orders.py\", line 48, in main"}
            << QStringList{"File \"/srv/app/orders.py\", line 46, in main"};
        // "average" and "average_price" differ in length, so what follows sits at other offsets in
        // the first frame. The later tokens must still be matched with their counterparts for
        // unit_count and 15 to win two to one.
        QTest::newRow("an identifier cut short in one frame")
            << QStringList{"total = average * unit_count + 15|"
                           "total = average_price * unit_c0unt + 15|"
                           "total = average_price * unit_count + 1S"}
            << QStringList{"total = average_price * unit_count + 15"};
        // The majority loses here: 582 has two votes, but 502 is the status that goes with "Bad
        // Gateway" and one frame read it.
        QTest::newRow("a status agrees with its reason phrase")
            << QStringList{"HTTP 582 Bad Gateway|HTTP 582 Bad Gateway|HTTP 502 Bad Gateway"}
            << QStringList{"HTTP 502 Bad Gateway"};
        // 80800 has two votes of three but is out of range for a port, which leaves the single
        // 8080.
        QTest::newRow("a port is at most 65535")
            << QStringList{"listening on localhost:80800|listening on localhost:80800|"
                           "listening on localhost:8080"}
            << QStringList{"listening on localhost:8080"};
        // The letter O rules out 1O4 as a line number although two of the three frames read it.
        QTest::newRow("a line number has no letters")
            << QStringList{"src/app.cpp:1O4:7: error: expected ';'|"
                           "src/app.cpp:1O4:7: error: expected ';'|"
                           "src/app.cpp:104:7: error: expected ';'"}
            << QStringList{"src/app.cpp:104:7: error: expected ';'"};

        // One screen showing the same text several times, read once each.
        QTest::newRow("repeats on one screen settle a misread number")
            << QStringList{"retry order 4471", "retry order 447l", "retry order 4471",
                           "retry order 447I", "retry order 4471"}
            << QStringList{"retry order 4471", "retry order 4471", "retry order 4471",
                           "retry order 4471", "retry order 4471"};
        // The second line is tied one to one, and its first reading is the wrong one. The 8080 on
        // the first line breaks the tie.
        QTest::newRow("frames split evenly take the port the screen shows")
            << QStringList{"proxy on 127.0.0.1:8080", "connect 127.0.0.1:8680 refused|"
                                                      "connect 127.0.0.1:8080 refused"}
            << QStringList{"proxy on 127.0.0.1:8080", "connect 127.0.0.1:8080 refused"};
        // Three frames to one favour /tep here, yet the single /tmp reading wins because the other
        // line shows that same path.
        QTest::newRow("a path shown whole elsewhere")
            << QStringList{"opened /tmp/cache.db", "locked: /tep/cache.db|locked: /tep/cache.db|"
                                                   "locked: /tep/cache.db|locked: /tmp/cache.db"}
            << QStringList{"opened /tmp/cache.db", "locked: /tmp/cache.db"};
        // Unlike the rows above, no frame of the corrected line read the right form. Two other
        // lines show src/cart.ts, against one with the doubled c.
        QTest::newRow("a path with one glyph read twice")
            << QStringList{"src/cart.ts:10:39 - error TS2322", "src/cart.ts:3:3",
                           "Found 1 error in srcc/cart.ts:10"}
            << QStringList{"src/cart.ts:10:39 - error TS2322", "src/cart.ts:3:3",
                           "Found 1 error in src/cart.ts:10"};
        // The comma and period forms stand on two lines each, so counting places alone would not
        // decide it. Both comma lines must take the period.
        QTest::newRow("a path with its period read as a comma")
            << QStringList{"src/cart,ts:10:39 - error TS2322: Type 'string'", "src/cart,ts:3:3",
                           "Found 1 error in src/cart.ts:10", "src/cart.ts:3:3"}
            << QStringList{"src/cart.ts:10:39 - error TS2322: Type 'string'", "src/cart.ts:3:3",
                           "Found 1 error in src/cart.ts:10", "src/cart.ts:3:3"};
        QTest::newRow("a path with a look-alike read before its glyph")
            << QStringList{"File \"/usr/lib/python3/dist-packages/requests/models.py\"",
                           "File \"/usr/1lib/python3/dist-packages/requests/models.py\""}
            << QStringList{"File \"/usr/lib/python3/dist-packages/requests/models.py\"",
                           "File \"/usr/lib/python3/dist-packages/requests/models.py\""};

        // No vote: different texts that look alike, and tokens no frame read.
        QTest::newRow("two files, one with a doubled letter in its extension")
            << QStringList{"gcc -c src/lib.c", "g++ -c src/lib.cc"}
            << QStringList{"gcc -c src/lib.c", "g++ -c src/lib.cc"};
        // v11 is v1 with its last glyph twice, the same pattern as srcc and src, but here the
        // difference is in a number and both folders must survive.
        QTest::newRow("two folders a digit apart")
            << QStringList{"data in /srv/v1/orders", "data in /srv/v11/orders"}
            << QStringList{"data in /srv/v1/orders", "data in /srv/v11/orders"};
        // The form with the extra glyph stands on two lines and the shorter on one, so neither may
        // replace the other.
        QTest::newRow("the path with a glyph twice shown more often")
            << QStringList{"ls /srv/apps/x", "cd /srv/appps/x", "rm /srv/appps/x"}
            << QStringList{"ls /srv/apps/x", "cd /srv/appps/x", "rm /srv/appps/x"};
        // Every line is read the same way in all its frames, so the greater number of places
        // showing 8000 must not pull 8080 over.
        QTest::newRow("two ports that look alike")
            << QStringList{"listening on 127.0.0.1:8080", "proxy to 127.0.0.1:8000",
                           "proxy to 127.0.0.1:8000|proxy to 127.0.0.1:8000"}
            << QStringList{"listening on 127.0.0.1:8080", "proxy to 127.0.0.1:8000",
                           "proxy to 127.0.0.1:8000"};
        // All four are well-formed numbers that look alike. 1010 standing twice is no reason to
        // rewrite 1018 or 1016.
        QTest::newRow("a log's numbers in sequence")
            << QStringList{"batch 1010 done", "batch 1018 done", "batch 1016 done",
                           "batch 1010 done"}
            << QStringList{"batch 1010 done", "batch 1018 done", "batch 1016 done",
                           "batch 1010 done"};
        // The first line is split between 1008 and 1006. 1060 stands on two other lines, but no
        // frame read it here, so the first reading stays.
        QTest::newRow("no number from elsewhere that no frame read here")
            << QStringList{"batch 1008 done|batch 1006 done", "batch 1060 done", "batch 1060 done"}
            << QStringList{"batch 1008 done", "batch 1060 done", "batch 1060 done"};
        // The letter O shows that 10O8 is misread, but 1000 and 1060 are both within reach on this
        // screen, and a choice between them would be a guess.
        QTest::newRow("a misread number with several clean look-alikes")
            << QStringList{"batch 1000 done", "batch 10O8 done", "batch 1060 done"}
            << QStringList{"batch 1000 done", "batch 10O8 done", "batch 1060 done"};
        // The comma in /srv/a,b has no period form on the screen, and src/cart.js differs from
        // src/cart,ts in its extension too, so it does not count as one.
        QTest::newRow("a comma in a path the screen shows nowhere with a period")
            << QStringList{"cp /srv/a,b/x.txt /srv/out", "in src/cart,ts:10 and src/cart.js:4"}
            << QStringList{"cp /srv/a,b/x.txt /srv/out", "in src/cart,ts:10 and src/cart.js:4"};
        QTest::newRow("two paths that look alike")
            << QStringList{"loaded /srv/model0.bin", "loaded /srv/model8.bin",
                           "loaded /srv/model8.bin"}
            << QStringList{"loaded /srv/model0.bin", "loaded /srv/model8.bin",
                           "loaded /srv/model8.bin"};
        // The phrase can choose among statuses that were read, as in the 502 row above, but it
        // must not bring in one that no frame saw.
        QTest::newRow("the phrase's status read by no frame")
            << QStringList{"HTTP 582 Bad Gateway|HTTP 582 Bad Gateway"}
            << QStringList{"HTTP 582 Bad Gateway"};
        QTest::newRow("a misread number with no clean look-alike")
            << QStringList{"retry order 447l", "order S62 failed"}
            << QStringList{"retry order 447l", "order S62 failed"};
    }
    // Checks the texts after one pass, then runs a second pass over the already settled screen,
    // which must report zero and leave each line as it was.
    void settle() {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, settled);
        ScreenReading s = screen_from(lines);
        settle_tokens(s);
        QStringList got;
        for (const ScreenLine& l : s.lines)
            got << QString::fromStdString(l.text);
        QCOMPARE(got, settled);
        // Settled once is settled: the record's composer may run it again.
        QCOMPARE(settle_tokens(s), std::size_t{0});
        // The texts are compared again as well, so that a second pass which changed a line but
        // still returned zero would fail.
        QStringList again;
        for (const ScreenLine& l : s.lines)
            again << QString::fromStdString(l.text);
        QCOMPARE(again, settled);
    }

    // Error names the runtimes define, read in small text: the one name in reach is taken,
    // and nothing else is ever renamed.
    void known_names_data() {
        // Each row is one line read by one frame, so there is no vote to lean on: a correction can
        // come only from the known names.
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("settled"); // empty: stays as read
        QTest::newRow("N read as W")
            << "Exception in thread \"main\" java.lang.WullPointerException"
            << "Exception in thread \"main\" java.lang.NullPointerException";
        QTest::newRow("digits for letters") << "json.decoder.J50MDecodeError: Expecting value"
                                            << "json.decoder.JSONDecodeError: Expecting value";
        QTest::newRow("a letter too many") << "decoder.JSONMDecodeError: Expecting value"
                                           << "decoder.JSONDecodeError: Expecting value";
        // Two differences at once, a small i for the capital and one l missing, so the settled
        // line is one byte longer than the one read.
        QTest::newRow("a lost l and a small i") << "Caused by: java.lang.ilegalStateException: x"
                                                << "Caused by: java.lang.IllegalStateException: x";
        QTest::newRow("the suffix misread too") << "NullPointerExceptlon at Main.main"
                                                << "NullPointerException at Main.main";
        QTest::newRow("a letter of the suffix misread")
            << "TypeErrer: Cannot read properties of undefined"
            << "TypeError: Cannot read properties of undefined";
        // The package is corrected together with a name that is known. In the next row the same
        // "java.Llang" stays, because what follows it is not a known error name.
        QTest::newRow("the package before a known name")
            << "Exception in thread \"main\" java.Llang.NullPointerException: x"
            << "Exception in thread \"main\" java.lang.NullPointerException: x";
        QTest::newRow("packages left as read")
            << "json.decoder.JSONDecodeError com.shop.NullPointerException "
               "java.lang.IllegalStateException java.Llang.OrderException java.Llang.Llang"
            << "";
        QTest::newRow("two on a line") << "WoSuchFileException after a TypeErr0r"
                                       << "NoSuchFileException after a TypeError";
        // Short names lie close together, OSError and IOError for instance, so a name that is
        // already known must not drift to its neighbour.
        QTest::newRow("known names") << "OSError IOError EOFError TabError KeyError ValueError"
                                     << "";
        QTest::newRow("the program's own names")
            << "OrderNotFoundError PaymentException DBError HttpError AppError UserError"
            << "";
        // The two names share their start and their suffix. Each misread must go to its own name,
        // Refused or Reset.
        QTest::newRow("two names alike") << "ConnectionRefusedErr0r ConnectionRe5etError"
                                         << "ConnectionRefusedError ConnectionResetError";
        // Closing the gap in "Connect tonRefusedError" still leaves a t where the i belongs, so
        // the gap and the letter have to be mended together. The gap in "worker. py" is no part of
        // an error name and stays.
        QTest::newRow("a gap read inside a name")
            << "ERROR worker. py:88 Connect tonRefusedError: [Errno 111] File NotFoundError: x"
            << "ERROR worker. py:88 ConnectionRefusedError: [Errno 111] FileNotFoundError: x";
        // "NotFoundError" could be the tail of a longer name, but "Order" does not complete a
        // known one, so the space is kept.
        QTest::newRow("a word before a name") << "Order NotFoundError raise TypeError x.Key Error"
                                              << "";
        QTest::newRow("not an error's shape")
            << "NullPointerExcuse Terror mirror Errors TypeMirror PageErrer TypeErrand"
            << "";
    }
    void known_names() {
        QFETCH(QString, read);
        QFETCH(QString, settled);
        // This makes an empty column mean "unchanged", so a row cannot ask for an empty result.
        if (settled.isEmpty())
            settled = read;
        ScreenReading s = screen_from({read});
        // Gives the line one flag per byte before settling. A replacement of another length, such
        // as JSONMDecodeError by JSONDecodeError, must resize the flags with the text, or later
        // marks would fall on the wrong bytes. The size check below holds it to that.
        s.lines[0].unsure.assign(s.lines[0].text.size(), true);
        settle_tokens(s);
        QCOMPARE(QString::fromStdString(s.lines[0].text), settled);
        QCOMPARE(s.lines[0].unsure.size(), s.lines[0].text.size());
        QCOMPARE(settle_tokens(s), std::size_t{0});
    }

    // Readings near a name every system has but not it are unsure (between « and »), so that
    // nothing through them is cited: a path's first folder a letter off the one every system
    // has at its root or a project first, a package two edits off a standard one.
    void poor_readings_marked_data() {
        // In these rows the text itself must not change, only its marks. There is one reading and
        // no right form elsewhere on the line to justify a correction.
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("marked");
        QTest::newRow("a root folder") << "at Shop.Total () in /tep/qbench/shop/Inventory.cs:14"
                                       << "at Shop.Total () in /«tep»/qbench/shop/Inventory.cs:14";
        QTest::newRow("a project's first folder")
            << "sre/Billing.java:15: error: cannot find symbol"
            << "«sre»/Billing.java:15: error: cannot find symbol";
        // Only the first folder is judged: "Uib" in second place stays unmarked, while "ust", one
        // letter from usr, is marked.
        QTest::newRow("in quotes") << "File \"/usr/Uib/x.py\", File \"/ust/lib/y.py\""
                                   << "File \"/usr/Uib/x.py\", File \"/«ust»/lib/y.py\"";
        QTest::newRow("folders as they are")
            << "/tmp/a /usr/lib /srv/x /home/dev src/x tests/y GET /api/orders api/v1 target/x"
            << "/tmp/a /usr/lib /srv/x /home/dev src/x tests/y GET /api/orders api/v1 target/x";
        // "srx" is one letter from both srv and src, so there is no single folder it could be a
        // misreading of.
        QTest::newRow("a letter off two") << "/sre/x /srx/y"
                                          << "/sre/x /srx/y";
        // The folder has to begin the path: "tep" follows a host and port here, and "sre" is the
        // tail of a hyphenated word.
        QTest::newRow("not where a path starts") << "http://127.0.0.1:8765/tep/x and-sre/y"
                                                 << "http://127.0.0.1:8765/tep/x and-sre/y";
        // A name between $ and / is marked whatever it spells, even HOME, and the $ itself is left
        // out of the mark.
        QTest::newRow("a folder after a $")
            << "$re/Billing.java:13: warning: x; cp $HOME/src/a.py \"$out_dir/b\""
            << "$«re»/Billing.java:13: warning: x; cp $«HOME»/src/a.py \"$«out_dir»/b\"";
        // None of these has a name directly between a leading $ and a slash: HOME has no slash
        // after it, 5 is a digit, a$b is inside a word and $/x has nothing between.
        QTest::newRow("a $ before no folder") << "$ ls $HOME costs $5/month a$b/c $/x"
                                              << "$ ls $HOME costs $5/month a$b/c $/x";
        // With one place each, dccoder and decoder are both marked, as nothing tells which is
        // right. total stands twice against one totel, so only totel is marked. The extension
        // stays outside the mark.
        QTest::newRow("one folder's file read two ways")
            << "File \"/usr/lib/json/dccoder py\", line 337 File \"/usr/lib/json/decoder py\", "
               "line 355 /srv/app/total.js /srv/app/totel.js /srv/app/total.js:4"
            << "File \"/usr/lib/json/«dccoder» py\", line 337 File \"/usr/lib/json/«decoder» py\", "
               "line 355 /srv/app/total.js /srv/app/«totel».js /srv/app/total.js:4";
        // model and modal are one letter apart but in different folders, or in one folder with
        // different extensions, so they are no two readings of one file.
        QTest::newRow("files apart as they are")
            << "src/reader.py src/header.py /a/model.py /b/modal.py /a/model.py /a/modal.pyc ab/a.c"
            << "src/reader.py src/header.py /a/model.py /b/modal.py /a/model.py /a/modal.pyc "
               "ab/a.c";
        // With the name unknown as well, the mark covers package and name together. The next row
        // has a known name, so there it stops at the package.
        QTest::newRow("a package two edits off, a name unknown")
            << "Exception in thread \"main\" jove.lang.TllegelSteteException: x"
            << "Exception in thread \"main\" «jove.lang.TllegelSteteException»: x";
        QTest::newRow("a package two edits off, a known name")
            << "Caused by: jove.lang.NullPointerException: x"
            << "Caused by: «jove.lang».NullPointerException: x";
        QTest::newRow("packages as they are")
            << "java.lang.OrderException com.shop.OrderException javax.net.ssl.SSLException"
            << "java.lang.OrderException com.shop.OrderException javax.net.ssl.SSLException";
    }
    void poor_readings_marked() {
        QFETCH(QString, read);
        QFETCH(QString, marked);
        ScreenReading s = screen_from({read});
        settle_tokens(s);
        // The leading :: reaches the helper function, which the local variable of the same name
        // hides.
        QCOMPARE(::marked(s.lines[0]), marked);
    }

    // What the OCR read unsure (between « and », on each line's first reading, which is the
    // one voted here) stays unsure when a token is settled over it, and a form that only
    // unsure places elsewhere decided is unsure too.
    void unsure_tokens_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("settled");
        // Compare the three port rows: with only an unsure 8080 elsewhere the settled port is
        // marked whole, and with a sure one as well, two rows down, it is not. A place that was
        // unsure itself keeps its own narrower mark.
        QTest::newRow("a port decided by an unsure one elsewhere")
            << QStringList{"proxy on 127.0.0.1:«8»080", "connect 127.0.0.1:8680 refused|"
                                                        "connect 127.0.0.1:8080 refused"}
            << QStringList{"proxy on 127.0.0.1:«8»080", "connect 127.0.0.1:«8080» refused"};
        // The place elsewhere is sure, but the digit replaced here was not. The mark grows from
        // that one digit to the whole token, since the token was replaced as a unit.
        QTest::newRow("a port settled over an unsure reading")
            << QStringList{"proxy on 127.0.0.1:8080", "connect 127.0.0.1:«8»680 refused|"
                                                      "connect 127.0.0.1:8080 refused"}
            << QStringList{"proxy on 127.0.0.1:8080", "connect 127.0.0.1:«8080» refused"};
        QTest::newRow("a port decided by a sure one elsewhere")
            << QStringList{"proxy on 127.0.0.1:«8»080", "proxy on 127.0.0.1:8080",
                           "connect 127.0.0.1:8680 refused|connect 127.0.0.1:8080 refused"}
            << QStringList{"proxy on 127.0.0.1:«8»080", "proxy on 127.0.0.1:8080",
                           "connect 127.0.0.1:8080 refused"};
        QTest::newRow("a path taken from an unsure one elsewhere")
            << QStringList{"opened /«t»mp/cache.db", "locked: /tep/cache.db|locked: /tep/cache.db|"
                                                     "locked: /tep/cache.db|locked: /tmp/cache.db"}
            << QStringList{"opened /«t»mp/cache.db", "locked: «/tmp/cache.db»"};
    }
    // Marks are stripped before the screen is built, so they never enter a reading, and are put
    // back as flags before settling, which has to see them.
    void unsure_tokens() {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, settled);
        QStringList plain;
        for (const QString& l : lines)
            plain << QString(l).remove(QChar(0xAB)).remove(QChar(0xBB));
        ScreenReading s = screen_from(plain);
        // Only marks in a line's first reading take effect; any in a later reading are stripped
        // and lost.
        for (int i = 0; i < lines.size(); ++i)
            mark(s.lines[static_cast<std::size_t>(i)], lines[i].split('|').front());
        settle_tokens(s);
        QStringList got;
        for (const ScreenLine& l : s.lines)
            got << marked(l);
        QCOMPARE(got, settled);
    }

    // The record cites the settled forms: the summary's place, the frame, the status.
    void record_cites_settled_tokens_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("summary");   // the summary contains it
        QTest::addColumn<QString>("diagnosis"); // the diagnosis contains it
        QTest::newRow("a traceback's innermost frame")
            << QStringList{"Traceback (most recent call last):",
                           "File \"/srv/app/orders.py\", line 46, in sain|"
                           "File \"/srv/app/0rders.py\", line 46, in main|"
                           "File \"/srv/app/orders.py\", line 48, in main",
                           "ZeroDivisionError: division by zero"}
            << "ZeroDivisionError: division by zero at orders.py:46"
            << "raised in /srv/app/orders.py:46 in main";
        QTest::newRow("a status read right in one frame")
            << QStringList{"upload failed: HTTP 582 Bad Gateway|upload failed: HTTP 582 Bad "
                           "Gateway|upload failed: HTTP 502 Bad Gateway"}
            << "HTTP 502 Bad Gateway"
            << "A request failed with HTTP 502 Bad Gateway.";
        QTest::newRow("a compiler's place") << QStringList{"src/app.cpp:1O4:7: error: expected ';'|"
                                                           "src/app.cpp:1O4:7: error: expected ';'|"
                                                           "src/app.cpp:104:7: error: expected ';'"}
                                            << "error: expected ';' at app.cpp:104"
                                            << "at src/app.cpp:104:7";
    }
    // The screen goes in unsettled, so these rows also require compose_record() to settle the
    // tokens before it builds its texts. Summary and diagnosis are matched by substring, leaving
    // the rest of their wording free.
    void record_cites_settled_tokens() {
        QFETCH(QStringList, lines);
        QFETCH(QString, summary);
        QFETCH(QString, diagnosis);
        RecordInput in;
        in.duration = 5;
        const nlohmann::ordered_json r = compose_record(screen_from(lines), in);
        const QString got_summary = QString::fromStdString(r["summary"].get<std::string>());
        const QString got_diagnosis = QString::fromStdString(r["diagnosis"].get<std::string>());
        QVERIFY2(got_summary.contains(summary), qPrintable(got_summary));
        // A settled token is to be cited plainly, without a "read as" remark in the summary.
        QVERIFY2(!got_summary.contains("read as"), qPrintable(got_summary));
        QVERIFY2(got_diagnosis.contains(diagnosis), qPrintable(got_diagnosis));
        QCOMPARE(QString::fromStdString(r["confidence"].get<std::string>()),
                 QStringLiteral("high"));
    }
};

// Supplies main() with a QCoreApplication, so the test needs no display. The .moc include after it
// is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(PipelineTokens)
#include "test_pipeline_tokens.moc"
