// The OCR engine on terminal text drawn at a screen's own size (DejaVu Sans Mono at 16 px, as
// an xterm at 12 pt draws it at 96 dpi): what the native recordings hold.
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/screen_reader.h"

#include <QtGui>
#include <QtTest>

using namespace korvel::analyzer;

namespace {

// Light grey text on black, one line of the terminal per entry, as a kept frame.
KeptFrame terminal_frame(const QStringList& lines) {
    QImage image(1280, 40 + 19 * static_cast<int>(lines.size()), QImage::Format_Grayscale8);
    image.fill(0);
    QPainter p(&image);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(16);
    p.setFont(font);
    p.setPen(QColor(229, 229, 229));
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(20, 30 + 19 * i, lines[i]);
    p.end();
    KeptFrame f;
    f.width = image.width();
    f.height = image.height();
    for (int y = 0; y < f.height; ++y)
        f.luma.insert(f.luma.end(), image.constScanLine(y), image.constScanLine(y) + f.width);
    f.chroma_v.assign(static_cast<std::size_t>(f.width / 2) * (f.height / 2), 128);
    return f;
}

} // namespace

class PipelineOcr : public QObject {
    Q_OBJECT

private slots:
    // Underscores stand apart below the letters at this size; the engine read them as spaces
    // ("batch size 3") until the ink was spread over the neighbouring rows.
    void native_size_words_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("word");
        QTest::newRow("g++ error")
            << "build.cpp:5:53: error: 'batch_size_3' was not declared in this scope"
            << "batch_size_3";
        QTest::newRow("source line")
            << "    5 | int total_3(const Order& o) { return o.quantity_3 * batch_size_3; }"
            << "o.quantity_3";
        QTest::newRow("traceback frame") << "  File \"/tmp/orders.py\", line 16, in parse_order"
                                         << "parse_order";
    }

    void native_size_words() {
        QFETCH(QString, line);
        QFETCH(QString, word);
        OcrReader ocr("");
        const ScreenReading s = read_screen(ocr, {terminal_frame({line, line, line})});
        QVERIFY(!s.lines.empty());
        // Words as the benchmark compares them: without the punctuation around them.
        QStringList read;
        QStringList words;
        for (const ScreenLine& l : s.lines) {
            read << QString::fromStdString(l.text);
            for (QString w : read.back().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                static const QRegularExpression around(
                    QStringLiteral("^[[:punct:]]+|[[:punct:]]+$"));
                words << w.remove(around);
            }
        }
        QVERIFY2(words.contains(word), qPrintable(read.join(" | ")));
    }
};

QTEST_MAIN(PipelineOcr)
#include "test_pipeline_ocr.moc"
