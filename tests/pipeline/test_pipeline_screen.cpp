// Screen reading below the OCR engine: the shape check for digits the engine confuses, the
// seam the engine reads as a glyph, and following lines across frames.
#include "analyzer/pipeline/glyph_shape.h"
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/screen_reader.h"

#include <QtTest>

#include <string>

using namespace korvel::analyzer;

Q_DECLARE_METATYPE(RoundDigit)
Q_DECLARE_METATYPE(Rect)

namespace {

// A glyph drawn as text, darkest last: " .:-=+*#%@" stand for 0..9 tenths of full ink.
struct Patch {
    std::vector<int> ink;
    int width = 0;
    int height = 0;
};

Patch patch(const QStringList& rows) {
    static const QString levels = QStringLiteral(" .:-=+*#%@");
    Patch p;
    p.height = static_cast<int>(rows.size());
    for (const QString& r : rows)
        p.width = std::max(p.width, static_cast<int>(r.size()));
    for (const QString& r : rows)
        for (int x = 0; x < p.width; ++x)
            p.ink.push_back(x < r.size() ? static_cast<int>(levels.indexOf(r[x])) * 28 : 0);
    return p;
}

// Two glyphs' worth of pixels; `changed` puts a glyph-sized difference in one cell.
KeptFrame frame_with(int noise, bool changed, double time) {
    KeptFrame f;
    f.time = time;
    f.width = 64;
    f.height = 16;
    f.luma.assign(static_cast<std::size_t>(f.width) * f.height, 10);
    f.chroma_v.assign(static_cast<std::size_t>(f.width / 2) * (f.height / 2), 128);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 60; x += 2)
            f.luma[static_cast<std::size_t>(y) * f.width + x] =
                static_cast<std::uint8_t>(200 + noise);
    if (changed)
        for (int y = 5; y < 11; ++y)
            for (int x = 33; x < 37; ++x)
                f.luma[static_cast<std::size_t>(y) * f.width + x] = 200;
    return f;
}

// A terminal-like frame: rows of pseudo-glyphs, one row per entry of `ids` (its content), each
// glyph a pattern of bars that the id and the glyph's place decide. `shift` moves every row
// right; `altered` changes one glyph of that row.
constexpr int ROW_PITCH = 14;
constexpr int ROW_TOP = 10;
constexpr int GLYPHS = 24;

KeptFrame terminal(const std::vector<int>& ids, double time, int shift = 0, int altered = -1,
                   int width = 240, int height = 160) {
    KeptFrame f;
    f.time = time;
    f.width = width;
    f.height = height;
    f.luma.assign(static_cast<std::size_t>(width) * height, 16);
    f.chroma_v.assign(static_cast<std::size_t>(width / 2) * (height / 2), 128);
    for (std::size_t r = 0; r < ids.size(); ++r) {
        const int top = ROW_TOP + static_cast<int>(r) * ROW_PITCH;
        if (top + 8 > height)
            break;
        for (int g = 0; g < (width - 20) / 8; ++g) {
            unsigned bits = static_cast<unsigned>(ids[r] * 7919 + g * 104729) * 2654435761u >> 8;
            if (static_cast<int>(r) == altered && g == 5)
                bits ^= 0x3ffu;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 5; ++x)
                    if ((bits >> ((y * 5 + x) % 23)) & 1u)
                        f.luma[static_cast<std::size_t>(top + y) * width + 10 + shift + g * 8 + x] =
                            220;
        }
    }
    return f;
}

// What an engine would read in a job of such frames: one line per row, named by its id.
void read_rows(ScreenPlan& plan, const std::vector<std::vector<int>>& ids) {
    for (BlockJob& job : plan.jobs)
        for (std::size_t r = 0; r < ids[job.frame].size(); ++r) {
            const Rect row{10, ROW_TOP + static_cast<int>(r) * ROW_PITCH, 190, 8};
            const int middle = row.y + row.height / 2;
            if (middle >= job.box.y && middle < job.box.bottom())
                job.lines.push_back(
                    OcrLine{"row " + std::to_string(ids[job.frame][r]) + " text", 90, row});
        }
}

std::vector<int> ids_from(int first, int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(first + i);
    return ids;
}

} // namespace

class PipelineScreen : public QObject {
    Q_OBJECT

private slots:
    // Glyphs cut from a 960-px recording of a terminal (DejaVu Sans Mono 12 at 1920 px), all
    // three read as 6 by the engine.
    void digit_shape_data() {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<RoundDigit>("shape");
        QTest::newRow("dotted zero") << QStringList{"    ++  ", "   #**# ", "   @..@ ", "  .@**@.",
                                                    "   @. @.", "   #**# ", "    ++  "}
                                     << RoundDigit::Zero;
        QTest::newRow("six") << QStringList{"   =+: ", "  ++:. ", "  %==. ", "  @==# ",
                                            "  %  %.", "  *+=# ", "   =+. "}
                             << RoundDigit::Six;
        QTest::newRow("eight") << QStringList{"  .+*. ", "  %++% ", "  #=-# ", "  =%@+ ",
                                              "  @  @ ", "  @+=@ ", "  .++. "}
                               << RoundDigit::Eight;
        // The same shapes larger, as in a dialog or a big terminal font.
        QTest::newRow("plain zero, large")
            << QStringList{" @@@@ ", "@@  @@", "@    @", "@    @", "@    @",
                           "@    @", "@    @", "@    @", "@@  @@", " @@@@ "}
            << RoundDigit::Zero;
        QTest::newRow("six, large")
            << QStringList{"  @@@@ ", " @@    ", "@@     ", "@@     ", "@@@@@@ ",
                           "@@   @@", "@@   @@", "@@   @@", "@@   @@", " @@@@@ "}
            << RoundDigit::Six;
        QTest::newRow("eight, large")
            << QStringList{" @@@@ ", "@    @", "@    @", "@    @", " @@@@ ",
                           " @@@@ ", "@    @", "@    @", "@    @", " @@@@ "}
            << RoundDigit::Eight;
        // Native 1920-px terminal: the next glyph's faint edge reaches the ink threshold in two
        // pixels of the last column, which is not the eight's right side.
        QTest::newRow("eight with a neighbour's edge")
            << QStringList{" :--:. ", ":=+*+- ", "=+--=+.", "+-. :*.", "=+---+.", ":=**+- ",
                           "-+--=+.", "*-..:*-", "*:. :*-", "++--=*.", ":=+*+- ", " :--:. "}
            << RoundDigit::Eight;
        // 9 pt on a dark native recording: the lower loop reaches a column past the upper one,
        // whose right side is the column inside.
        QTest::newRow("eight with its lower loop wider, 9 pt")
            << QStringList{".+*+- ", "+- .*.", "*.  +-", "-- .*.", ".+**: ",
                           "*-  +:", "*   -=", "*-  +-", ".+*+- "}
            << RoundDigit::Eight;
        // A bold face at a screen's own size (DejaVu Sans Mono Bold): strokes two columns wide,
        // falling between columns, and a 6's hook reaching down its right side.
        QTest::newRow("bold six, native recording")
            << QStringList{"   +%@%=   ", "  #@@@@*   ", " -@%.  :   ", " #@:       ",
                           " %@+%@#.   ", " @@@@@@#   ", " @@* .@@.  ", " @@-  #@-  ",
                           " #@-  #@:  ", " +@# .@@.  ", " .@@@@@*   ", "  :#@@*    "}
            << RoundDigit::Six;
        QTest::newRow("bold six, large")
            << QStringList{"    .+#%%*:  ", "   =%%%%%%%  ", "  :%%#: .+%  ", "  #%%.    -  ",
                           " .%%+        ", " -%%++%%%+   ", " =%%%%%%%%#  ", " +%%%* .#%%= ",
                           " +%%%.  :%%# ", " =%%#    %%% ", " -%%#    %%% ", " :%%#    %%% ",
                           "  %%%.  :%%* ", "  +%%* .#%%- ", "   #%%%%%%*  ", "    =#%%#-   "}
            << RoundDigit::Six;
        QTest::newRow("bold six, waist high")
            << QStringList{"    +#%#+   ", "  .%%%%%%+  ", "  #%%: .*+  ", " :%%-    -  ",
                           " =%%        ", " *%#=#%#=   ", " *%%%%%%%+  ", " *%%* .#%%. ",
                           " *%%:  -%%- ", " +%%.  .%%- ", " -%%:  :%%: ", "  %%* .#%%  ",
                           "  =%%%%%%-  ", "   -#%%#-   "}
            << RoundDigit::Six;
        QTest::newRow("bold eight, waist above the middle")
            << QStringList{"  =#%#=  ", " =%= =%= ", " *%. .%* ", " =%= =%= ",
                           "  +%%%+  ", " =%+ =%= ", " %%   %% ", " %%   #% ",
                           " %%   %% ", " =%+ =%= ", "  =#%#=  "}
            << RoundDigit::Eight;
        QTest::newRow("bold zero")
            << QStringList{"  .*%%+   ", "  %%%%%+  ", " =%#.-%%. ", " #%=  #%- ",
                           " %%-  *%+ ", " %%-#++%+ ", " %%-#++%+ ", " %%-  *%+ ",
                           " #%=  #%- ", " =%#.-%%. ", "  %%%%%*  ", "  .*%%+   "}
            << RoundDigit::Zero;
        // Drawn at a fractional position: the right side's stroke is the column inside the
        // faint outermost one.
        QTest::newRow("zero off the pixel grid")
            << QStringList{"  .*%%=   ", "  %* .%+  ", " -%   -%  ", " *#   .%- ",
                           " #*    %= ", " %+ %+ %+ ", " %+ %+ %+ ", " #*    %= ",
                           " *#   .%- ", " -%   -%  ", "  %* .%+  ", "  .*%%=   "}
            << RoundDigit::Zero;
        // Liberation Mono at a screen's own size, cut before the spread that closed the 3's
        // openings (its "5432" was read "5482"); the 5 beside it is no 3 (open at the upper
        // right, it is taken for a 6: only the engine tells those two apart).
        QTest::newRow("three, Liberation Mono")
            << QStringList{"  -+*+.  ", " =+. -*  ", " :.   *  ", "     -+  ", "   +*+   ",
                           "    .=+  ", "      +: ", " *.   *: ", " =+. -*  ", "  -**+.  "}
            << RoundDigit::Three;
        QTest::newRow("five, Liberation Mono")
            << QStringList{" -**#*+  ", " =-      ", " =-      ", " ==++=   ", " ++..=+  ",
                           "      *: ", "      +: ", " =.   *..", " ==..=+  ", "  =**=.  "}
            << RoundDigit::Six;
        // The engine's box of one glyph can span its neighbours: no judgement then.
        QTest::newRow("two zeros in one box")
            << QStringList{"  ++   ++ ", " #**# #**#", " @..@ @..@", " @**@ @**@",
                           " @. @ @. @", " #**# #**#", "  ++   ++ "}
            << RoundDigit::Unknown;
        QTest::newRow("blank") << QStringList{"     ", "     ", "     ", "     ", "     "}
                               << RoundDigit::Unknown;
        QTest::newRow("a dot") << QStringList{"   ", " @ ", "   "} << RoundDigit::Unknown;
    }

    void digit_shape() {
        QFETCH(QStringList, rows);
        QFETCH(RoundDigit, shape);
        const Patch p = patch(rows);
        QCOMPARE(round_digit_shape(p.ink, p.width, p.height), shape);
    }

    // What the engine read and what the shape says, together: in small text the shape gives
    // the digit back or leaves it unsure (a 5 closed on the left like a 6), at a screen's own
    // size the engine's 8 stands against a zero's shape (an 8 with a full waist: Hack's
    // "3288" became 3208).
    void digit_given_back_data() {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("read");
        QTest::addColumn<bool>("small");
        QTest::addColumn<QString>("given");
        QTest::addColumn<bool>("borne_out");
        const QStringList zero{" @@@@ ", "@@  @@", "@    @", "@    @", "@    @",
                               "@    @", "@    @", "@    @", "@@  @@", " @@@@ "};
        const QStringList three{"  -+*+.  ", " =+. -*  ", " :.   *  ", "     -+  ", "   +*+   ",
                                "    .=+  ", "      +: ", " *.   *: ", " =+. -*  ", "  -**+.  "};
        QTest::newRow("a zero read as 6, small") << zero << "6" << true << "0" << false;
        QTest::newRow("a zero read as 6, own size") << zero << "6" << false << "0" << false;
        QTest::newRow("a zero's shape read as 8, small") << zero << "8" << true << "0" << false;
        QTest::newRow("a zero's shape read as 8, own size") << zero << "8" << false << "8" << false;
        QTest::newRow("a 3 read as 8, own size") << three << "8" << false << "3" << false;
        const QStringList six{"  @@@@ ", " @@    ", "@@     ", "@@     ", "@@@@@@ ",
                              "@@   @@", "@@   @@", "@@   @@", "@@   @@", " @@@@@ "};
        QTest::newRow("a zero read right") << zero << "0" << false << "0" << true;
        QTest::newRow("a zero read right, small") << zero << "0" << true << "0" << true;
        QTest::newRow("a 6 read as zero, small") << six << "0" << true << "0" << false;
        // Cut from 960-px recordings: Hack's 6 of "line 16", read 5, and Liberation Mono's 5 of
        // "Billing.java:15", whose opening on the left is a single row.
        const QStringList six_read_five{":+=.", "=:  ", "+==.", "* :=", "+ :=", ":+=."};
        const QStringList five{":--- ", "=-.. ", "=--: ", "--:+.", ". .=-", "=-:+.", ".--. "};
        QTest::newRow("a 6 read as 5, small") << six_read_five << "5" << true << "5" << false;
        QTest::newRow("a 6 read as 5, own size") << six_read_five << "5" << false << "5" << true;
        QTest::newRow("a 5 read right, small") << five << "5" << true << "5" << true;
    }
    void digit_given_back() {
        QFETCH(QStringList, rows);
        QFETCH(QString, read);
        QFETCH(bool, small);
        QFETCH(QString, given);
        QFETCH(bool, borne_out);
        const Patch p = patch(rows);
        const Rect block{0, 0, p.width, p.height};
        bool borne = true;
        QCOMPARE(QString::fromStdString(reshape_digit(read.toStdString(), p.ink, block, block,
                                                      false, false, small, borne)),
                 given);
        QCOMPARE(borne, borne_out);
    }

    // Colons and periods that a face's dots get read as i or colon: two dots alike are a colon,
    // a dot over a stem an i; one dot alone gives the row it starts at.
    void dot_shapes_data() {
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<bool>("colon");
        QTest::addColumn<int>("lone_dot"); // -1: not one dot alone
        QTest::addColumn<bool>("dotted");  // in parts one above the other
        QTest::newRow("colon, native")
            << QStringList{"%@", "@@", "  ", "  ", "  ", "  ", "  ", "  ", "  ", "%@", "@@"} << true
            << -1 << true;
        QTest::newRow("colon, dots a row apart in height")
            << QStringList{"*@", "@@", "  ", "  ", "  ", "*@", "@@", "+*"} << true << -1 << true;
        QTest::newRow("i") << QStringList{" @@ ", " @@ ", "    ", "    ", "@@@ ", " @@ ",
                                          " @@ ", " @@ ", " @@ ", " @@ ", "@@@@"}
                           << false << -1 << true;
        // A face's 1 with a flag and a foot, which the engine read as i among digits.
        QTest::newRow("1 with a flag and a foot")
            << QStringList{"  @@  ", " @@@  ", "@@@@  ", "  @@  ", "  @@  ",
                           "  @@  ", "  @@  ", "  @@  ", "  @@  ", "@@@@@@"}
            << false << -1 << false;
        QTest::newRow("a dot and a comma's tail below")
            << QStringList{"@@", "@@", "  ", "  ", "@@", "@@", " @", "@ "} << false << -1 << true;
        QTest::newRow("period with blank rows above")
            << QStringList{"  ", "  ", "  ", "  ", "%@", "@@"} << false << 4 << false;
        QTest::newRow("blank") << QStringList{"  ", "  "} << false << -1 << false;
        QTest::newRow("a bar is no dot") << QStringList{"      ", "@@@@@@"} << false << -1 << false;
        QTest::newRow("a stem is no dot")
            << QStringList{"@", "@", "@", "@"} << false << -1 << false;
    }

    void dot_shapes() {
        QFETCH(QStringList, rows);
        QFETCH(bool, colon);
        QFETCH(int, lone_dot);
        QFETCH(bool, dotted);
        const Patch p = patch(rows);
        const DotParts parts = dot_parts(p.ink, p.width, p.height);
        QCOMPARE(colon_shape(parts), colon);
        QCOMPARE(lone_dot_top(parts).value_or(-1), lone_dot);
        QCOMPARE(korvel::analyzer::dotted(parts), dotted);
        QCOMPARE(i_shape(parts), QTest::currentDataTag() == QByteArray("i"));
    }

    // Boxes the engine gave the glyphs of "worker.py:88", read as "688" on a native recording:
    // the middle one is the seam between the two eights.
    void seam_glyph_data() {
        QTest::addColumn<Rect>("prev");
        QTest::addColumn<Rect>("here");
        QTest::addColumn<Rect>("next");
        QTest::addColumn<bool>("seam");
        QTest::newRow("seam of 88")
            << Rect{471, 155, 7, 12} << Rect{475, 154, 4, 16} << Rect{479, 155, 7, 12} << true;
        QTest::newRow("seam overlapping both")
            << Rect{10, 0, 7, 12} << Rect{14, 0, 5, 12} << Rect{18, 0, 7, 12} << true;
        QTest::newRow("glyphs apart")
            << Rect{10, 0, 7, 12} << Rect{18, 0, 7, 12} << Rect{26, 0, 7, 12} << false;
        // A narrow digit in its own cell touches a neighbour's box at most.
        QTest::newRow("narrow one between eights")
            << Rect{10, 0, 7, 12} << Rect{18, 0, 3, 12} << Rect{22, 0, 7, 12} << false;
        QTest::newRow("touching both, not inside")
            << Rect{10, 0, 7, 12} << Rect{16, 0, 4, 12} << Rect{20, 0, 7, 12} << false;
        QTest::newRow("as wide as a neighbour")
            << Rect{10, 0, 7, 12} << Rect{14, 0, 7, 12} << Rect{20, 0, 7, 12} << false;
        QTest::newRow("no box") << Rect{10, 0, 7, 12} << Rect{} << Rect{18, 0, 7, 12} << false;
    }

    void seam_glyph() {
        QFETCH(Rect, prev);
        QFETCH(Rect, here);
        QFETCH(Rect, next);
        QFETCH(bool, seam);
        QCOMPARE(korvel::analyzer::seam_glyph(prev, here, next), seam);
    }

    // A line at the same place in the next frame is the same line only when its text is close
    // and its pixels are too: a scrolling log puts another line there whose text differs in a
    // digit, and merging the two lost one of them.
    void lines_across_frames_data() {
        QTest::addColumn<QString>("second_text");
        QTest::addColumn<int>("noise");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<int>("lines");
        QTest::newRow("read again, encoder noise") << "batch 1018 in 12 ms" << 2 << false << 1;
        QTest::newRow("read again, same text") << "batch 1010 in 12 ms" << 0 << false << 1;
        QTest::newRow("another line, one glyph differs") << "batch 1018 in 12 ms" << 0 << true << 2;
        QTest::newRow("another text") << "Traceback (most recent" << 0 << false << 2;
    }

    void lines_across_frames() {
        QFETCH(QString, second_text);
        QFETCH(int, noise);
        QFETCH(bool, changed);
        QFETCH(int, lines);
        const std::vector<KeptFrame> frames{frame_with(0, false, 1.0),
                                            frame_with(noise, changed, 3.0)};
        const Rect box{4, 4, 56, 8};
        ScreenPlan plan;
        plan.jobs.push_back(
            {0, Rect{0, 0, 64, 16}, {OcrLine{"batch 1010 in 12 ms", 90, box}}, 0, Rect{}});
        plan.jobs.push_back(
            {1, Rect{0, 0, 64, 16}, {OcrLine{second_text.toStdString(), 90, box}}, 0, Rect{}});
        plan.frame_blocks = {{{0, false}}, {{1, false}}};

        const ScreenReading s = assemble_screen(plan, frames);
        QCOMPARE(static_cast<int>(s.lines.size()), lines);
        QCOMPARE(s.frame_lines.size(), std::size_t{2});
        QCOMPARE(s.frame_lines[1].size(), std::size_t{1});
        if (lines == 1)
            QCOMPARE(s.lines[0].readings.size(), std::size_t{2});
    }

    // A line far lower than the other lines of its frame is a decoration read as letters (a
    // compiler's ~~~~~ under the code it blames), not a line; small letters alone are still
    // text.
    void decorations_are_no_lines_data() {
        QTest::addColumn<int>("height"); // of the line in question
        QTest::addColumn<int>("others"); // lines of 17 px in the frame
        QTest::addColumn<bool>("kept");
        QTest::newRow("a line of the text's size") << 17 << 2 << true;
        QTest::newRow("small letters alone") << 9 << 2 << true;
        QTest::newRow("a squiggle under the code") << 6 << 2 << false;
        QTest::newRow("too few lines to know the text's size") << 6 << 1 << true;
    }
    void decorations_are_no_lines() {
        QFETCH(int, height);
        QFETCH(int, others);
        QFETCH(bool, kept);
        const std::vector<KeptFrame> frames{frame_with(0, false, 1.0)};
        ScreenPlan plan;
        std::vector<OcrLine> lines;
        for (int i = 0; i < others; ++i)
            lines.push_back(
                OcrLine{"src/cart.ts:10:39 - error TS2322", 90, Rect{0, 20 * i, 56, 17}});
        lines.push_back(OcrLine{"Tale le le ded", 90, Rect{0, 20 * others, 56, height}});
        plan.jobs.push_back({0, Rect{0, 0, 64, 80}, lines, 0, Rect{}});
        plan.frame_blocks = {{{0, false}}};
        const ScreenReading s = assemble_screen(plan, frames);
        QCOMPARE(static_cast<int>(s.lines.size()), others + (kept ? 1 : 0));
    }

    // The engine's confidence in a line of small text can be far below the rest for a line it
    // read right: a stack's place alone whose file a confident line shows is kept, and
    // nothing else rated so low.
    void low_confidence_lines_data() {
        QTest::addColumn<QString>("low"); // read with confidence 14 below a confident line
        QTest::addColumn<bool>("kept");
        QTest::newRow("a place whose file the screen shows")
            << "/home/dev/inventory/main.go:12" << true;
        QTest::newRow("with a column") << "  /home/dev/inventory/main.go:12:5" << true;
        QTest::newRow("another file") << "/home/dev/inventory/util.go:12" << false;
        QTest::newRow("the file in another folder") << "/home/dev/shop/main.go:12" << false;
        QTest::newRow("more than the place") << "/home/dev/inventory/main.go:12 +0x2a" << false;
        QTest::newRow("letters read from noise") << "at y rteipie Pgh vip errl tr PE oe" << false;
    }
    void low_confidence_lines() {
        QFETCH(QString, low);
        QFETCH(bool, kept);
        const std::vector<KeptFrame> frames{frame_with(0, false, 1.0)};
        ScreenPlan plan;
        const std::vector<OcrLine> lines{
            OcrLine{"goroutine 1 [running]:", 90, Rect{0, 0, 56, 10}},
            OcrLine{low.toStdString(), 14, Rect{0, 12, 56, 10}},
            OcrLine{"/home/dev/inventory/main.go:8 +0x1d", 74, Rect{0, 24, 56, 10}}};
        plan.jobs.push_back({0, Rect{0, 0, 64, 40}, lines, 0, Rect{}});
        plan.frame_blocks = {{{0, false}}};
        const ScreenReading s = assemble_screen(plan, frames);
        QCOMPARE(s.lines.size(), kept ? std::size_t{3} : std::size_t{2});
    }

    // A line read in two frames is unsure only where every reading of the text voted was: a
    // sure reading of the same text vouches for it, one of another text does not.
    void unsure_bytes_across_frames_data() {
        QTest::addColumn<QString>("second_text");
        QTest::addColumn<QString>("first_unsure");  // its bytes marked unsure: '?'
        QTest::addColumn<QString>("second_unsure"); // the same for the second reading
        QTest::addColumn<QString>("unsure");        // the line's marks after the vote
        QTest::newRow("unsure in both readings") << "batch 1010 in 12 ms"
                                                 << "      ?            "
                                                 << "      ?            "
                                                 << "      ?            ";
        QTest::newRow("sure in one of them") << "batch 1010 in 12 ms"
                                             << "      ?            "
                                             << ""
                                             << "";
        QTest::newRow("unsure in each at another byte") << "batch 1010 in 12 ms"
                                                        << "      ?            "
                                                        << "         ?         "
                                                        << "";
        QTest::newRow("a sure reading of another text") << "batch 1018 in 12 ms"
                                                        << "      ?            "
                                                        << ""
                                                        << "      ?            ";
    }
    void unsure_bytes_across_frames() {
        QFETCH(QString, second_text);
        QFETCH(QString, first_unsure);
        QFETCH(QString, second_unsure);
        QFETCH(QString, unsure);
        auto marks = [](const QString& m) {
            std::vector<bool> out;
            for (const QChar c : m)
                out.push_back(c == '?');
            return out;
        };
        const std::vector<KeptFrame> frames{frame_with(0, false, 1.0), frame_with(2, false, 3.0)};
        const Rect box{4, 4, 56, 8};
        ScreenPlan plan;
        plan.jobs.push_back({0,
                             Rect{0, 0, 64, 16},
                             {OcrLine{"batch 1010 in 12 ms", 90, box, false, marks(first_unsure)}},
                             0,
                             Rect{}});
        plan.jobs.push_back(
            {1,
             Rect{0, 0, 64, 16},
             {OcrLine{second_text.toStdString(), 90, box, false, marks(second_unsure)}},
             0,
             Rect{}});
        plan.frame_blocks = {{{0, false}}, {{1, false}}};
        const ScreenReading s = assemble_screen(plan, frames);
        QCOMPARE(s.lines.size(), std::size_t{1});
        QCOMPARE(s.lines[0].text, std::string("batch 1010 in 12 ms"));
        QCOMPARE(s.lines[0].unsure, marks(unsure));
    }

    // Rows of text seen before, in place or moved by a scroll, take their earlier reading; only
    // the others go to the engine, and the reused lines stand where the rows now are.
    void unchanged_rows_are_not_read_again_data() {
        QTest::addColumn<int>("first");   // id of the second frame's top row
        QTest::addColumn<int>("shift");   // columns the second frame's rows moved right
        QTest::addColumn<int>("altered"); // row of the second frame with one glyph changed
        QTest::addColumn<int>("read");    // rows of the second frame given to the engine
        QTest::newRow("unchanged") << 0 << 0 << -1 << 0;
        QTest::newRow("scrolled one row") << 1 << 0 << -1 << 1;
        QTest::newRow("scrolled four rows") << 4 << 0 << -1 << 4;
        QTest::newRow("one glyph changed in place") << 0 << 0 << 3 << 1;
        QTest::newRow("scrolled, one glyph changed") << 1 << 0 << 2 << 2;
        QTest::newRow("moved sideways") << 0 << 2 << -1 << 10;
    }

    void unchanged_rows_are_not_read_again() {
        QFETCH(int, first);
        QFETCH(int, shift);
        QFETCH(int, altered);
        QFETCH(int, read);
        const std::vector<std::vector<int>> ids{ids_from(0, 10), ids_from(first, 10)};
        const std::vector<KeptFrame> frames{terminal(ids[0], 1.0),
                                            terminal(ids[1], 3.0, shift, altered)};
        ScreenPlan plan = plan_screen(frames);
        QCOMPARE(plan.rows_read, 10 + read);
        QCOMPARE(plan.rows_reused, 10 - read);
        QCOMPARE(plan.rows_skipped, 0);
        int second_frame_jobs = 0;
        for (const BlockJob& job : plan.jobs)
            second_frame_jobs += job.frame == 1 ? 1 : 0;
        QCOMPARE(second_frame_jobs > 0, read > 0);

        read_rows(plan, ids);
        const ScreenReading s = assemble_screen(plan, frames);
        QCOMPARE(s.frame_lines.size(), std::size_t{2});
        QCOMPARE(s.frame_lines[1].size(), std::size_t{10});
        for (int r = 0; r < 10; ++r) {
            const ScreenLine& line = s.lines[s.frame_lines[1][r]];
            QCOMPARE(line.readings.back().text, "row " + std::to_string(ids[1][r]) + " text");
            QCOMPARE(line.box.y, ROW_TOP + r * ROW_PITCH);
        }
        QCOMPARE(s.blocks_reused > 0, read == 0);
    }

    // Small text is read at the small text's scale, row by row, when something joins its rows:
    // a window's edge running down beside them (a light terminal's border at 960 px), or rows
    // set so close that pairs of them touch (9 pt at 960 px).
    void small_rows_joined_keep_their_scale_data() {
        QTest::addColumn<bool>("edge");  // a two-pixel window edge beside all rows
        QTest::addColumn<int>("joined"); // pairs of rows joined by a stroke between them
        QTest::addColumn<int>("rows");   // rows the plan finds
        QTest::newRow("plain") << false << 0 << 10;
        QTest::newRow("window edge") << true << 0 << 10;
        QTest::newRow("most rows in touching pairs") << false << 4 << 6;
        QTest::newRow("edge and touching pairs") << true << 4 << 6;
    }

    void small_rows_joined_keep_their_scale() {
        QFETCH(bool, edge);
        QFETCH(int, joined);
        QFETCH(int, rows);
        const std::vector<int> ids = ids_from(0, 10);
        KeptFrame f = terminal(ids, 1.0);
        const int bottom = ROW_TOP + 9 * ROW_PITCH + 8;
        if (edge)
            for (int y = ROW_TOP - 2; y < bottom + 2; ++y)
                for (int x : {6, 7, 203, 204})
                    f.luma[static_cast<std::size_t>(y) * f.width + x] = 220;
        for (int pair = 0; pair < joined; ++pair) {
            const int top = ROW_TOP + 2 * pair * ROW_PITCH;
            for (int y = top; y < top + ROW_PITCH + 8; ++y)
                f.luma[static_cast<std::size_t>(y) * f.width + 12] = 220;
        }
        const ScreenPlan plan = plan_screen({f});
        QCOMPARE(plan.rows_read, rows);
        QVERIFY(!plan.jobs.empty());
        for (const BlockJob& job : plan.jobs) {
            QCOMPARE(job.row_height, 8);
            QCOMPARE(upscale_for(job.row_height), 3);
        }
    }

    // A frame whose new text exceeds the per-frame bound is read up to it; the rows left over
    // are read with the next kept frame, and nothing is read twice.
    void reading_per_frame_is_bounded() {
        const int width = 2600;
        const int height = 1500;
        const std::vector<int> ids = ids_from(0, (height - ROW_TOP) / ROW_PITCH);
        const std::vector<KeptFrame> frames{terminal(ids, 1.0, 0, -1, width, height),
                                            terminal(ids, 3.0, 0, -1, width, height)};
        const ScreenPlan plan = plan_screen(frames);
        long area[2] = {0, 0};
        for (const BlockJob& job : plan.jobs)
            area[job.frame] += static_cast<long>(job.box.width) * job.box.height;
        QVERIFY(area[0] <= MAX_READ_PIXELS_PER_FRAME);
        QVERIFY(area[1] <= MAX_READ_PIXELS_PER_FRAME);
        QVERIFY(plan.rows_skipped > 0);
        QVERIFY(area[1] > 0);
        QCOMPARE(plan.rows_read + plan.rows_reused + plan.rows_skipped,
                 2 * static_cast<int>(ids.size()));
        QCOMPARE(plan.rows_read, static_cast<int>(ids.size()));
    }
};

QTEST_APPLESS_MAIN(PipelineScreen)
#include "test_pipeline_screen.moc"
