// Which frames the pipeline keeps: the screen after it settled, samples during continuous
// change, always the last state, and never more than the bound.
#include "analyzer/pipeline/frame_select.h"

#include <QtTest>

using namespace korvel::analyzer;

namespace {

constexpr int W = 64;
constexpr int H = 48;
constexpr double FPS = 30;

// A picture whose content is a number: each value draws a different bright bar.
struct Picture {
    std::vector<std::uint8_t> luma = std::vector<std::uint8_t>(W * H, 20);
    std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(W / 2 * H / 2, 128);
    explicit Picture(int content) {
        const int row = (content * 7) % (H - 4);
        const int col = (content * 13) % (W - 16);
        for (int y = row; y < row + 4; ++y)
            for (int x = col; x < col + 16; ++x)
                luma[y * W + x] = 230;
    }
};

FrameView view(const Picture& p, double t) {
    FrameView v;
    v.time = t;
    v.width = W;
    v.height = H;
    v.luma = p.luma.data();
    v.luma_stride = W;
    v.chroma_v = p.chroma.data();
    v.chroma_stride = W / 2;
    return v;
}

} // namespace

class PipelineFrames : public QObject {
    Q_OBJECT

private slots:
    void selection_data() {
        // Each script step: content shown and for how many frames; -1 as content means a new
        // picture every frame (scrolling).
        QTest::addColumn<QList<QPair<int, int>>>("script");
        QTest::addColumn<int>("min_kept");
        QTest::addColumn<int>("max_kept");
        QTest::addColumn<QList<int>>("settled_contents"); // kept settled frames, in order
        QTest::newRow("static screen")
            << QList<QPair<int, int>>{{1, 90}} << 1 << 1 << QList<int>{1};
        QTest::newRow("one change that settles")
            << QList<QPair<int, int>>{{1, 30}, {2, 30}} << 2 << 2 << QList<int>{1, 2};
        QTest::newRow("brief flicker back to the same screen")
            << QList<QPair<int, int>>{{1, 30}, {2, 2}, {1, 30}} << 1 << 1 << QList<int>{1};
        QTest::newRow("six seconds of scrolling, then still")
            << QList<QPair<int, int>>{{1, 30}, {-1, 180}, {3, 30}} << 4 << 6 << QList<int>{1, 3};
        QTest::newRow("recording ends while scrolling")
            << QList<QPair<int, int>>{{1, 30}, {-1, 20}} << 2 << 2 << QList<int>{1};
        QTest::newRow("ten minutes of changes stay bounded")
            << QList<QPair<int, int>>{{1, 15}, {2, 15}, {1, 15}, {2, 15}} << 1 << 80
            << QList<int>{};
    }
    void selection() {
        using Script = QList<QPair<int, int>>;
        QFETCH(Script, script);
        QFETCH(int, min_kept);
        QFETCH(int, max_kept);
        QFETCH(QList<int>, settled_contents);

        SelectorOptions options;
        FrameSelector selector(options);
        long frame = 0;
        int scroll = 100;
        int last_content = 0;
        // The bounded case repeats its script for ten minutes.
        const int repeats =
            QTest::currentDataTag() == QByteArray("ten minutes of changes stay bounded") ? 300 : 1;
        std::vector<std::pair<double, int>> shown; // time, content
        for (int r = 0; r < repeats; ++r)
            for (const auto& [content, count] : script)
                for (int i = 0; i < count; ++i) {
                    last_content = content < 0 ? scroll++ : content;
                    const Picture p(last_content);
                    const double t = static_cast<double>(frame++) / FPS;
                    selector.feed(view(p, t));
                    shown.emplace_back(t, last_content);
                }
        const std::vector<KeptFrame> kept = selector.finish();
        for (const KeptFrame& k : kept)
            qInfo("kept %.3f %d", k.time, k.settled);
        QVERIFY2(static_cast<int>(kept.size()) >= min_kept &&
                     static_cast<int>(kept.size()) <= max_kept,
                 qPrintable(QString::number(kept.size())));

        // Each kept frame is a real frame; its picture is the one shown at its time.
        for (const KeptFrame& k : kept) {
            QCOMPARE(k.width, W);
            const auto at = std::find_if(shown.begin(), shown.end(),
                                         [&](const auto& s) { return s.first == k.time; });
            QVERIFY(at != shown.end());
            QCOMPARE(k.luma, Picture(at->second).luma);
        }
        // The last state of the screen is always there.
        QCOMPARE(kept.back().luma, Picture(last_content).luma);

        if (repeats == 1) {
            QList<int> settled;
            for (const KeptFrame& k : kept)
                if (k.settled)
                    for (const auto& s : shown)
                        if (s.first == k.time)
                            settled << s.second;
            QCOMPARE(settled, settled_contents);
        }
    }
};

QTEST_GUILESS_MAIN(PipelineFrames)
#include "test_pipeline_frames.moc"
