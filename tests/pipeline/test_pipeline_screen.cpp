// Screen reading below the OCR engine: the shape check for digits the engine confuses, and
// following lines across frames.
#include "analyzer/pipeline/glyph_shape.h"
#include "analyzer/pipeline/screen_reader.h"

#include <QtTest>

using namespace korvel::analyzer;

Q_DECLARE_METATYPE(RoundDigit)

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
        plan.jobs.push_back({0, Rect{0, 0, 64, 16}, {OcrLine{"batch 1010 in 12 ms", 90, box}}});
        plan.jobs.push_back({1, Rect{0, 0, 64, 16}, {OcrLine{second_text.toStdString(), 90, box}}});
        plan.frame_blocks = {{{0, false}}, {{1, false}}};

        const ScreenReading s = assemble_screen(plan, frames);
        QCOMPARE(static_cast<int>(s.lines.size()), lines);
        QCOMPARE(s.frame_lines.size(), std::size_t{2});
        QCOMPARE(s.frame_lines[1].size(), std::size_t{1});
        if (lines == 1)
            QCOMPARE(s.lines[0].readings.size(), std::size_t{2});
    }
};

QTEST_APPLESS_MAIN(PipelineScreen)
#include "test_pipeline_screen.moc"
