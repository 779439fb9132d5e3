// The OCR engine on terminal text drawn at a screen's own size (DejaVu Sans Mono at 16 px, as
// an xterm at 12 pt draws it at 96 dpi): what the native recordings hold.
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/record.h"
#include "analyzer/pipeline/screen_reader.h"

#include <QtGui>
#include <QtTest>

using namespace korvel::analyzer;

Q_DECLARE_METATYPE(Rect)

namespace {

// Light grey text on black, one line of the terminal per entry, as a kept frame; with
// `cursor`, the terminal's block cursor at the start of the row below the last line.
// `pixels` sets the font's size: 16 a screen's own, 8 the same terminal in a 960-px recording;
// `light`, black text on white.
KeptFrame terminal_frame(const QStringList& lines, bool cursor = false, int pixels = 16,
                         bool bold = false, bool light = false, bool hollow = false) {
    const int pitch = pixels * 19 / 16;
    QImage image(1400, 60 + pitch * static_cast<int>(lines.size()), QImage::Format_Grayscale8);
    image.fill(light ? 255 : 0);
    QPainter p(&image);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    p.setFont(font);
    p.setPen(light ? QColor(0, 0, 0) : QColor(229, 229, 229));
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(20, 30 + pitch * i, lines[i]);
    if (cursor && hollow) { // an unfocused terminal's: the cell's outline
        p.setBrush(Qt::NoBrush);
        p.drawRect(20, 30 + pitch * static_cast<int>(lines.size()) - 15, 9, 18);
    } else if (cursor) {
        p.fillRect(20, 30 + pitch * static_cast<int>(lines.size()) - 15, 10, 19,
                   QColor(229, 229, 229));
    }
    p.end();
    KeptFrame f;
    f.width = image.width();
    f.height = image.height();
    for (int y = 0; y < f.height; ++y)
        f.luma.insert(f.luma.end(), image.constScanLine(y), image.constScanLine(y) + f.width);
    f.chroma_v.assign(static_cast<std::size_t>(f.width / 2) * (f.height / 2), 128);
    return f;
}

// An error dialog's face on a dark desktop: two lines of text and one framed button, drawn at
// a screen's own size (DejaVu Sans 12 pt at 96 dpi). `radius` rounds the button's corners,
// `outline` is its frame's grey; with `icon`, a grey blot stands before the label, as a
// toolkit's stock icon does.
struct ButtonStyle {
    int outline = 100;
    int face = 235;
    int radius = 0;
    bool icon = false;
};

KeptFrame frame_of(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_Grayscale8);
    KeptFrame f;
    f.width = image.width();
    f.height = image.height();
    for (int y = 0; y < f.height; ++y)
        f.luma.insert(f.luma.end(), image.constScanLine(y), image.constScanLine(y) + f.width);
    f.chroma_v.assign(static_cast<std::size_t>(f.width / 2) * (f.height / 2), 128);
    return f;
}

KeptFrame dialog_frame(const QString& label, const ButtonStyle& style) {
    QImage image(700, 200, QImage::Format_Grayscale8);
    image.fill(0);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(50, 40, 500, 110, QColor(239, 239, 239));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(16);
    p.setFont(font);
    p.setPen(QColor(0, 0, 0));
    p.drawText(110, 70, QStringLiteral("Could not save /srv/reports/q4-summary.ods:"));
    p.drawText(110, 89, QStringLiteral("Permission denied (error 13)."));
    const QRect button(450 - 8 * static_cast<int>(label.size()), 108, 90 + 8 * label.size(), 28);
    p.setPen(QColor(style.outline, style.outline, style.outline));
    p.setBrush(QColor(style.face, style.face, style.face));
    p.drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), style.radius, style.radius);
    int label_x = button.center().x() - QFontMetrics(font).horizontalAdvance(label) / 2;
    if (style.icon) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 120, 120));
        p.drawRoundedRect(label_x - 12, button.y() + 6, 16, 16, 4, 4);
        label_x += 10;
    }
    p.setPen(QColor(0, 0, 0));
    p.drawText(label_x, button.y() + 20, label);
    p.end();
    return frame_of(image);
}

// One line in colours on a ground, as a kept frame: `spans` alternate a colour's name and the
// text drawn in it; "fg" is the terminal's own text colour, dark on a light ground. Luma and chroma
// as the recordings' BT.601 video gives them.
KeptFrame coloured_frame(const QStringList& spans, const QColor& ground, int pixels) {
    QImage image(1400, 40 + 2 * pixels, QImage::Format_RGB32);
    image.fill(ground);
    QPainter p(&image);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(pixels);
    p.setFont(font);
    int x = 20;
    for (int i = 0; i + 1 < spans.size(); i += 2) {
        p.setPen(spans[i] != "fg"           ? QColor::fromString(spans[i])
                 : ground.lightness() > 128 ? QColor(0x20, 0x20, 0x20)
                                            : QColor(0xe5, 0xe5, 0xe5));
        p.drawText(x, 20 + pixels, spans[i + 1]);
        x += QFontMetrics(font).horizontalAdvance(spans[i + 1]);
    }
    p.end();
    KeptFrame f;
    f.width = image.width();
    f.height = image.height();
    auto luma = [](QRgb c) { return (299 * qRed(c) + 587 * qGreen(c) + 114 * qBlue(c)) / 1000; };
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            f.luma.push_back(static_cast<std::uint8_t>(luma(image.pixel(x, y))));
    // Each chroma sample is its 2x2 pixels' mean, as the video's 4:2:0 planes hold it.
    for (int y = 0; y < f.height / 2; ++y)
        for (int x = 0; x < f.width / 2; ++x) {
            int u = 0;
            int v = 0;
            for (const QPoint d : {QPoint(0, 0), QPoint(1, 0), QPoint(0, 1), QPoint(1, 1)}) {
                const QRgb c = image.pixel(2 * x + d.x(), 2 * y + d.y());
                u += (qBlue(c) - luma(c)) * 564 / 1000;
                v += (qRed(c) - luma(c)) * 713 / 1000;
            }
            f.chroma_u.push_back(static_cast<std::uint8_t>(std::clamp(128 + u / 4, 0, 255)));
            f.chroma_v.push_back(static_cast<std::uint8_t>(std::clamp(128 + v / 4, 0, 255)));
        }
    return f;
}

// A dark terminal whose lines are selected (dark text on light) from their first cell on,
// drawn at 16 px and scaled down by `shrink` as the 960-px recording scales a screen.
KeptFrame selected_lines(const QStringList& lines, int shrink) {
    const int pixels = 16;
    const int pitch = pixels * 19 / 16;
    const int top = 20;
    QImage image(1000, pitch * static_cast<int>(lines.size()) + 2 * top, QImage::Format_Grayscale8);
    image.fill(16);
    QPainter p(&image);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(pixels);
    p.setFont(font);
    p.fillRect(40, top, 700, pitch * static_cast<int>(lines.size()), QColor(229, 229, 229));
    p.setPen(QColor(0, 0, 0));
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(40, top + pixels - 2 + pitch * i, lines[i]);
    p.end();
    return frame_of(
        image.scaled(image.size() / shrink, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// That a line's reading holds `word`, compared as the benchmark compares words: without the
// punctuation around them.
void expect_word(const ScreenReading& s, const QString& word) {
    QVERIFY(!s.lines.empty());
    QStringList read;
    QStringList words;
    for (const ScreenLine& l : s.lines) {
        read << QString::fromStdString(l.text);
        for (QString w : read.back().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            static const QRegularExpression around(QStringLiteral("^[[:punct:]]+|[[:punct:]]+$"));
            words << w.remove(around);
        }
    }
    QVERIFY2(words.contains(word), qPrintable(read.join(" | ")));
}

} // namespace

Q_DECLARE_METATYPE(ButtonStyle)

class PipelineOcr : public QObject {
    Q_OBJECT

private slots:
    // A dialog's button: read with its frame, the engine dropped the label or took the frame
    // for glyphs around it; the text above it reads as before.
    void dialog_buttons_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<ButtonStyle>("style");
        QTest::newRow("dark outline") << "OK" << ButtonStyle{};
        QTest::newRow("light outline, round corners") << "OK" << ButtonStyle{200, 246, 5, false};
        QTest::newRow("icon before the label") << "OK" << ButtonStyle{100, 235, 2, true};
        QTest::newRow("longer label") << "Cancel" << ButtonStyle{};
    }

    void dialog_buttons() {
        QFETCH(QString, label);
        QFETCH(ButtonStyle, style);
        OcrReader ocr("");
        const ScreenReading s = read_screen(ocr, {dialog_frame(label, style)});
        QStringList read;
        for (const ScreenLine& l : s.lines)
            read << QString::fromStdString(l.text);
        QVERIFY2(read.contains(label), qPrintable(read.join(" | ")));
        QVERIFY2(read.join(' ').contains(QStringLiteral("Permission denied (error 13)")),
                 qPrintable(read.join(" | ")));
    }

    // Underscores stand apart below the letters at this size; the engine read them as spaces
    // ("batch size 3") until the ink was spread over the neighbouring rows.
    // Two toolkits' error dialogs as a native recording shows them (each a kept frame's
    // picture around the dialog): read as a dialog, with its whole text and its button. The
    // GTK dialog's path is not checked: its 14-px text is read at the small text's scale,
    // where the kerned slashes join their letters ("fvar/lib/ledgerfaccounts.db").
    void recorded_dialogs_data() {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("Qt message box")
            << "dialog_qt.png"
            << "Error dialog: Could not save /srv/reports/q4-summary.ods:"
            << "/srv/reports/q4-summary.ods"
            << "Permission denied";
        QTest::newRow("GTK message dialog") << "dialog_gtk.png"
                                            << "Error dialog: Could not open "
                                            << "/var/lib/ledger/accounts.db"
                                            << "Disk quota exceeded";
    }

    void recorded_dialogs() {
        QFETCH(QString, picture);
        QFETCH(QString, summary);
        QFETCH(QString, path);
        QFETCH(QString, error);
        OcrReader ocr("");
        const ScreenReading s =
            read_screen(ocr, {frame_of(QImage(QStringLiteral(KORVEL_FIXTURES "/") + picture))});
        RecordInput in;
        in.duration = 8;
        const nlohmann::ordered_json r = compose_record(s, in);
        const QString said = QString::fromStdString(r["summary"].get<std::string>());
        QVERIFY2(said.startsWith(summary) && said.contains(error), qPrintable(said));
        const QString seen = QString::fromStdString(r["what_i_see"].get<std::string>());
        QVERIFY2(seen.contains(QStringLiteral("\" with the button OK.")), qPrintable(seen));
        QVERIFY2(path.isEmpty() || seen.contains(path), qPrintable(seen));
    }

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
        // A path's own f's are no slashes.
        QTest::newRow("path with f's") << "cp feeds.txt /srv/feeds/fruit/profile.pdf"
                                       << "srv/feeds/fruit/profile.pdf";
    }

    void native_size_words() {
        QFETCH(QString, line);
        QFETCH(QString, word);
        OcrReader ocr("");
        expect_word(read_screen(ocr, {terminal_frame({line, line, line})}), word);
    }

    // Compilers print the place and the error word in bold. Its strokes are a pixel wider: the
    // two dots of a colon stand two rows apart, and a 6's opening and an 8's waist are narrow.
    // Bold and regular text each read the same at several sizes of a screen's own size, and
    // small text keeps its places whole.
    void faces_and_sizes_data() {
        QTest::addColumn<int>("pixels");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("word");
        const QString gxx = "cart.cpp:12:16: error: 'const struct Order' has no member named";
        const QString gcc = "orders.c:108:9: error: expected ';' before '}' token";
        const QString rustc = "  --> src/main.rs:14:22: note: run with a backtrace";
        for (int pixels : {15, 16}) {
            for (bool bold : {false, true}) {
                const QByteArray face = QByteArray::number(pixels) + (bold ? " px bold" : " px");
                QTest::newRow("g++ place, " + face) << pixels << bold << gxx << "cart.cpp:12:16";
                QTest::newRow("gcc place, " + face) << pixels << bold << gcc << "orders.c:108:9";
                QTest::newRow("rustc place, " + face)
                    << pixels << bold << rustc << "src/main.rs:14:22";
            }
        }
        // A narrow glyph with room on both sides of it in its cell, read as a word's end.
        const QString node = "    at Module.load (node:internal/modules/cjs/loader:1266:32)";
        const QString java = "Exception in thread \"main\" java.lang.NullPointerException: Cannot";
        const QString frame = "    at com.shop.Invoice.header(Invoice.java:42)";
        for (int pixels : {12, 14, 16})
            QTest::newRow(("colon in a path, " + QByteArray::number(pixels) + " px").constData())
                << pixels << false << node << "node:internal/modules/cjs/loader:1266:32";
        QTest::newRow("dots in a name, 12 px")
            << 12 << false << java << "java.lang.NullPointerException";
        QTest::newRow("dots in a name, 16 px bold")
            << 16 << true << java << "java.lang.NullPointerException";
        // The two bars of `=`, a row or two apart: spread into one block they were read `#`.
        const QString env = "note: run with RUST_BACKTRACE=1 cargo run";
        for (int pixels : {13, 14})
            QTest::newRow(("equals sign, " + QByteArray::number(pixels) + " px").constData())
                << pixels << false << env << "RUST_BACKTRACE=1";
        QTest::newRow("equals sign, 16 px bold") << 16 << true << env << "RUST_BACKTRACE=1";
        QTest::newRow("dots in a frame, 14 px")
            << 14 << false << frame << "com.shop.Invoice.header(Invoice.java:42";
        QTest::newRow("dots in a frame, 16 px bold")
            << 16 << true << frame << "com.shop.Invoice.header(Invoice.java:42";
    }

    void faces_and_sizes() {
        QFETCH(int, pixels);
        QFETCH(bool, bold);
        QFETCH(QString, line);
        QFETCH(QString, word);
        OcrReader ocr("");
        expect_word(read_screen(ocr, {terminal_frame({line}, false, pixels, bold)}), word);
    }

    // The engine reads the one-stroke letters of a Java exception's name otherwise at some
    // faces ("ILlegalStateException", "I\legalStateException"): the name is read as drawn, or
    // a byte of it is marked unsure, so that a misread name is never cited.
    void stroke_letters_read_or_unsure_data() {
        QTest::addColumn<int>("pixels");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<bool>("light");
        for (int pixels : {12, 13, 14, 15, 16})
            for (bool light : {false, true}) {
                const QByteArray ground = light ? " px, light" : " px, dark";
                QTest::newRow((QByteArray::number(pixels) + ground).constData())
                    << pixels << false << light;
            }
        QTest::newRow("16 px bold, dark") << 16 << true << false;
        QTest::newRow("16 px bold, light") << 16 << true << true;
    }
    void stroke_letters_read_or_unsure() {
        QFETCH(int, pixels);
        QFETCH(bool, bold);
        QFETCH(bool, light);
        const QString name = "java.lang.IllegalStateException";
        const QString line = "Exception in thread \"main\" " + name + ": cannot load orders";
        OcrReader ocr("");
        const ScreenReading s =
            read_screen(ocr, {terminal_frame({line}, false, pixels, bold, light)});
        QCOMPARE(s.lines.size(), std::size_t{1});
        const ScreenLine& l = s.lines.front();
        const std::string text = l.text;
        const std::size_t at = text.find("java.lang.");
        QVERIFY2(at != std::string::npos, text.c_str());
        std::size_t end = text.find(':', at);
        end = end == std::string::npos ? text.size() : end;
        if (text.substr(at, end - at) == name.toStdString())
            return;
        bool marked = false;
        for (std::size_t i = at; i < end && i < l.unsure.size(); ++i)
            marked = marked || l.unsure[i];
        QVERIFY2(marked, text.c_str());
    }

    // A line number's 8 at 9 pt reads as a round letter ("Orders.java:é"); its shape says
    // the digit.
    void round_letters_in_line_numbers_data() {
        QTest::addColumn<int>("pixels");
        QTest::addColumn<bool>("light");
        QTest::addColumn<QString>("word");
        for (int pixels : {12, 14, 16})
            for (bool light : {false, true}) {
                const QByteArray ground = light ? " px, light" : " px, dark";
                QTest::newRow((QByteArray::number(pixels) + ground).constData())
                    << pixels << light << "Orders.read(Orders.java:8";
            }
    }
    void round_letters_in_line_numbers() {
        QFETCH(int, pixels);
        QFETCH(bool, light);
        QFETCH(QString, word);
        const QStringList lines{"        at Orders.read(Orders.java:8)"};
        OcrReader ocr("");
        expect_word(read_screen(ocr, {terminal_frame(lines, false, pixels, false, light)}), word);
    }

    // Boxes the engine gave the glyphs of a bold 'cuont' at 10 pt on a light native recording:
    // the opening quote twice, the second box over the first one's ink.
    void doubled_glyphs_data() {
        QTest::addColumn<QStringList>("glyphs");
        QTest::addColumn<QList<Rect>>("boxes");
        QTest::addColumn<QList<bool>>("starts");
        QTest::addColumn<QList<bool>>("doubled");
        QTest::newRow("a bold quote read twice")
            << QStringList{"\u2018", "'", "c"}
            << QList<Rect>{{313, 26, 3, 5}, {314, 26, 4, 11}, {321, 29, 6, 8}}
            << QList<bool>{true, false, false} << QList<bool>{false, true, false};
        QTest::newRow("two quotes in two cells")
            << QStringList{"'", "'"} << QList<Rect>{{313, 26, 3, 5}, {321, 26, 3, 5}}
            << QList<bool>{true, false} << QList<bool>{false, false};
        QTest::newRow("a double quote read twice")
            << QStringList{"\"", "\u201C"} << QList<Rect>{{313, 26, 5, 5}, {314, 26, 5, 5}}
            << QList<bool>{true, false} << QList<bool>{false, true};
        QTest::newRow("a quote over a letter")
            << QStringList{"'", "l"} << QList<Rect>{{313, 26, 3, 5}, {314, 26, 3, 11}}
            << QList<bool>{true, false} << QList<bool>{false, false};
        QTest::newRow("quotes in two words")
            << QStringList{"'", "'"} << QList<Rect>{{313, 26, 3, 5}, {314, 26, 4, 11}}
            << QList<bool>{true, true} << QList<bool>{false, false};
        QTest::newRow("boxes just touching")
            << QStringList{"'", "'"} << QList<Rect>{{313, 26, 4, 5}, {316, 26, 4, 5}}
            << QList<bool>{true, false} << QList<bool>{false, false};
        // tsc's "src/cart.ts:10:39" read "src/cart,.ts": one period, a comma and a period.
        QTest::newRow("a period read as a comma and a period")
            << QStringList{"t", ",", ".", "t"}
            << QList<Rect>{{300, 26, 7, 10}, {309, 33, 3, 5}, {310, 33, 3, 3}, {318, 26, 7, 10}}
            << QList<bool>{true, false, false, false} << QList<bool>{false, false, true, false};
        // Liberation Mono's "ts:10:39" read "tsii10": the colon, then an i over the 1's flag.
        QTest::newRow("a one read as an i and a one")
            << QStringList{"s", "i", "i", "1", "0"}
            << QList<Rect>{{108, 6, 7, 9},
                           {120, 6, 2, 9},
                           {127, 3, 8, 12},
                           {132, 3, 6, 12},
                           {137, 3, 8, 12}}
            << QList<bool>{true, false, false, false, false}
            << QList<bool>{false, false, false, true, false};
        QTest::newRow("strokes in cells of their own")
            << QStringList{"i", "l", "1", "I"}
            << QList<Rect>{{100, 3, 4, 12}, {110, 3, 5, 12}, {119, 3, 6, 12}, {130, 3, 5, 12}}
            << QList<bool>{true, false, false, false} << QList<bool>{false, false, false, false};
        QTest::newRow("two periods in two cells")
            << QStringList{".", ".", "/"}
            << QList<Rect>{{300, 33, 3, 3}, {309, 33, 3, 3}, {316, 26, 6, 11}}
            << QList<bool>{true, false, false} << QList<bool>{false, false, false};
    }
    void doubled_glyphs() {
        QFETCH(QStringList, glyphs);
        QFETCH(QList<Rect>, boxes);
        QFETCH(QList<bool>, starts);
        QFETCH(QList<bool>, doubled);
        std::vector<std::string> texts;
        for (const QString& g : glyphs)
            texts.push_back(g.toStdString());
        const std::vector<bool> got =
            korvel::analyzer::doubled_glyphs(texts, std::vector<Rect>(boxes.begin(), boxes.end()),
                                             std::vector<bool>(starts.begin(), starts.end()), true);
        QCOMPARE(QList<bool>(got.begin(), got.end()), doubled);
        // In small text strokes are left as read.
        const std::vector<bool> small = korvel::analyzer::doubled_glyphs(
            texts, std::vector<Rect>(boxes.begin(), boxes.end()),
            std::vector<bool>(starts.begin(), starts.end()), false);
        for (int i = 0; i < glyphs.size(); ++i)
            if (QStringLiteral("iIl1|").contains(glyphs[i]))
                doubled[i] = false;
        QCOMPARE(QList<bool>(small.begin(), small.end()), doubled);
    }

    void stroke_doubts_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("doubts"); // '^' under each glyph in doubt
        QTest::newRow("two capitals before a small letter") << "java.lang.ILlegalStateException"
                                                            << "          ^^                   ";
        QTest::newRow("a capital L first") << "LIst"
                                           << "^^  ";
        QTest::newRow("read right") << "java.lang.IllegalStateException"
                                    << "                               ";
        QTest::newRow("an acronym before a word") << "IOException XMLHttpRequest"
                                                  << "                          ";
        QTest::newRow("capitals ending a word") << "FAIL: ILL"
                                                << "         ";
        QTest::newRow("a backslash between letters") << "I\\legal"
                                                     << " ^     ";
        QTest::newRow("a bar between letters") << "I|legal"
                                               << " ^     ";
        QTest::newRow("bars between words") << "a | b \\ c"
                                            << "         ";
        QTest::newRow("a path's backslash") << "C:\\temp"
                                            << "       ";
        QTest::newRow("IO read as a small l and a zero") << "translateTol0Exception"
                                                         << "           ^^         ";
        QTest::newRow("IO read as a one and an O") << "rethrowAs1OException"
                                                   << "         ^^         ";
        QTest::newRow("a folder's l read as a one") << "/usr/1ib/python3"
                                                    << "     ^          ";
        QTest::newRow("folders named by digits") << "/srv/1/data /v1/x /2024/01"
                                                 << "                          ";
        QTest::newRow("an O read as a zero between capitals") << "json.decoder.JS0MPecodeError"
                                                              << "               ^            ";
        QTest::newRow("digits in names") << "log10Value sha1sum base64Encode Win32Exception x1"
                                         << "                                                 ";
    }
    void stroke_doubts() {
        QFETCH(QString, line);
        QFETCH(QString, doubts);
        std::vector<std::string> glyphs;
        std::vector<bool> starts;
        std::vector<std::size_t> column; // of each glyph in the line
        for (int i = 0; i < line.size(); ++i) {
            if (line[i] == QLatin1Char(' '))
                continue;
            starts.push_back(i == 0 || line[i - 1] == QLatin1Char(' '));
            glyphs.push_back(QString(line[i]).toStdString());
            column.push_back(static_cast<std::size_t>(i));
        }
        const std::vector<bool> got = korvel::analyzer::stroke_doubts(glyphs, starts);
        QCOMPARE(got.size(), glyphs.size());
        QString marks(line.size(), QLatin1Char(' '));
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i])
                marks[static_cast<int>(column[i])] = QLatin1Char('^');
        QCOMPARE(marks, doubts);
    }

    void lost_periods_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("doubted"); // the names in doubt, each where it first is
        QTest::newRow("a dialog's file")
            << "x) Could not save /srv/reports/q4-summaryods:" << QStringList{"q4-summaryods"};
        QTest::newRow("in quotes, in a sentence")
            << "open '~/notes/todotxt'. read ./a/mainjava." << QStringList{"todotxt", "mainjava"};
        QTest::newRow("names as they are")
            << "/srv/reports/q4-summary.ods /var/log/syslog /usr/share/doc /api/v1/json "
               "/a/methods.py summaryods /usr/bin/x-pdf"
            << QStringList{};
    }
    void lost_periods() {
        QFETCH(QString, line);
        QFETCH(QStringList, doubted);
        QString expected(line.size(), QLatin1Char(' '));
        for (const QString& name : doubted)
            expected.replace(line.indexOf(name), name.size(), QString(name.size(), u'^'));
        const std::vector<bool> got = korvel::analyzer::lost_period_doubts(line.toStdString());
        QString marks(line.size(), QLatin1Char(' '));
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i])
                marks[static_cast<int>(i)] = QLatin1Char('^');
        QCOMPARE(marks, expected);
    }

    // In small text the engine reads a dotted zero, a 6 and an 8 alike; a round digit whose
    // shape does not bear out what it read is marked unsure, byte for byte in the line's
    // text, and nothing else is. At a screen's own size the engine tells them apart.
    void round_digits_marked_unsure_data() {
        QTest::addColumn<int>("pixels");
        QTest::newRow("960-px recording") << 8;
        QTest::newRow("screen's own size") << 16;
    }
    void round_digits_marked_unsure() {
        QFETCH(int, pixels);
        const QStringList lines{"    at Module.load (node:internal/modules/cjs/loader:1266:32)",
                                "fused: 127.0.0.1:5432 after 60 s, 8086 \"rows\" of 6808 sent",
                                "  File \"/srv/app/orders.py\", line 806, in fetch_0608"};
        OcrReader ocr("");
        const ScreenReading s = read_screen(ocr, {terminal_frame(lines, false, pixels)});
        QVERIFY(!s.lines.empty());
        int marked = 0;
        for (const ScreenLine& l : s.lines) {
            QVERIFY(l.unsure.empty() || l.unsure.size() == l.text.size());
            for (std::size_t i = 0; i < l.unsure.size(); ++i) {
                if (!l.unsure[i])
                    continue;
                ++marked;
                QVERIFY2(std::string_view("068").find(l.text[i]) != std::string_view::npos,
                         qPrintable(QString::fromStdString(l.text) + " at " + QString::number(i)));
            }
        }
        if (pixels >= 16)
            QCOMPARE(marked, 0);
        else
            QVERIFY(marked > 0);
    }

    // On a light ground the engine read the c of `src` as e, and no mark said so: the place
    // cited was one that was never on screen. A c is read as c, or at least not taken as sure.
    void letter_c_on_light_grounds_data() {
        QTest::addColumn<QStringList>("spans");
        QTest::addColumn<QString>("ground");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<QString>("word");
        const QStringList go{"fg", "        /usr/lib/go-1.19/src/runtime/proc.go:318 +0x5d"};
        const QStringList tsc{"fg", "Found 1 error in ", "#00cdcd", "src/cart.ts", "fg",
                              ":",  "#cdcd00",           "10"};
        // tsc's bright colours: yellow on white has a tenth of black's luma contrast.
        const QStringList place{"#00ffff",   "src/cart.ts", "fg",      ":",       "#ffff00",
                                "10",        "fg",          ":",       "#ffff00", "39",
                                "fg",        " - ",         "#ff0000", "error",   "#7f7f7f",
                                " TS2322: ", "fg",          "Type"};
        for (int pixels : {13, 16}) {
            const QByteArray size = " " + QByteArray::number(pixels) + " px";
            QTest::newRow("go frame, light yellow" + size)
                << go << "#ffffdd" << pixels << "/usr/lib/go-1.19/src/runtime/proc.go:318";
            QTest::newRow("tsc summary, white" + size)
                << tsc << "#ffffff" << pixels << "src/cart.ts:10";
        }
        for (int pixels : {15, 16}) {
            const QByteArray size = " " + QByteArray::number(pixels) + " px";
            QTest::newRow("tsc place, white" + size)
                << place << "#ffffff" << pixels << "src/cart.ts:10:39";
            QTest::newRow("tsc place, black" + size)
                << place << "#000000" << pixels << "src/cart.ts:10:39";
        }
        QTest::newRow("temporary folder, 960 px")
            << QStringList{"fg", "  File \"/tmp/orders.py\", line 16, in parse_order"} << "#ffffff"
            << 8 << "/tmp/orders.py";
    }

    void letter_c_on_light_grounds() {
        QFETCH(QStringList, spans);
        QFETCH(QString, ground);
        QFETCH(int, pixels);
        QFETCH(QString, word);
        OcrReader ocr("");
        const ScreenReading s =
            read_screen(ocr, {coloured_frame(spans, QColor::fromString(ground), pixels)});
        QStringList read;
        bool held = false;
        const std::string shown = word.toStdString();
        for (const ScreenLine& l : s.lines) {
            read << QString::fromStdString(l.text);
            // The word, where every byte that differs from it is marked unsure.
            for (std::size_t at = 0; !held && at + shown.size() <= l.text.size(); ++at) {
                bool same = true;
                for (std::size_t i = 0; same && i < shown.size(); ++i)
                    same = l.text[at + i] == shown[i] ||
                           (i + at < l.unsure.size() && l.unsure[at + i]);
                held = same;
            }
        }
        QVERIFY2(held, qPrintable(read.join(" | ")));
    }

    // The block cursor below a line's first word: read together, the engine lost the word
    // ("make: ***" read as "i. ***", "note:" as "i:"), and an unfocused terminal's outline of
    // it too ("exit status 2" as "at status 2").
    void first_word_above_the_cursor_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("hollow");
        QTest::addColumn<QString>("start"); // how the last line's reading starts
        QTest::newRow("make's failure")
            << QStringList{"$ make test", "building shop", "make: *** [Makefile:2: test] Error 2"}
            << false << "make: ***";
        QTest::newRow("rust's note")
            << QStringList{"thread 'main' panicked at src/main.rs:14:22:",
                           "note: run with `RUST_BACKTRACE=1` environment variable"}
            << false << "note: run";
        QTest::newRow("go's exit, an outline cursor")
            << QStringList{"created by main.main", "/tmp/qbench/go_goroutines/main.go:31 +0x6a",
                           "exit status 2"}
            << true << "exit status";
    }

    void first_word_above_the_cursor() {
        QFETCH(QStringList, lines);
        QFETCH(bool, hollow);
        QFETCH(QString, start);
        OcrReader ocr("");
        const ScreenReading s =
            read_screen(ocr, {terminal_frame(lines, true, 16, false, false, hollow)});
        QStringList read;
        for (const ScreenLine& l : s.lines)
            read << QString::fromStdString(l.text);
        const int last = static_cast<int>(
            read.indexOf(QRegularExpression(".*Error 2|.*environment.*|.*status 2")));
        QVERIFY2(last >= 0, qPrintable(read.join(" | ")));
        QVERIFY2(read[last].startsWith(start), qPrintable(read.join(" | ")));
    }

    // The left side of a selection runs down beside every selected line: read with it, the
    // engine took it for a glyph of a line's first word ("isrc/Billing.java:14", as a window's
    // side against the desktop in a 960-px recording). The columns between the selected
    // letters are no such line, and the letters stay.
    void edges_beside_lines_data() {
        QTest::addColumn<int>("shrink");
        QTest::newRow("own size") << 1;
        QTest::newRow("960 px") << 2;
    }

    void edges_beside_lines() {
        QFETCH(int, shrink);
        const QStringList text = {"src/Billing.java:13: warning: [rawtypes] found raw type",
                                  "src/Billing.java:14: warning: [unchecked] unchecked call",
                                  "src/Billing.java:15: error: cannot find symbol",
                                  "src/Billing.java:21: error: incompatible types",
                                  "src/Billing.java:30: note: some messages were simplified",
                                  "src/Billing.java:33: warning: [cast] redundant cast"};
        const KeptFrame frame = selected_lines(text, shrink);
        OcrReader ocr("");
        const ScreenReading s = read_screen(ocr, {frame});
        QStringList read;
        for (const ScreenLine& l : s.lines)
            read << QString::fromStdString(l.text);
        // The glyphs themselves may be misread at 960 px ("sre"); no line starts with an edge.
        QVERIFY2(read.filter(QRegularExpression("^[sS][rf][ce]/")).size() == text.size(),
                 qPrintable(read.join(" | ")));
    }

    // An address's dots read as commas are dots again; numbers that are no address keep theirs.
    void dotted_addresses_data() {
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("fixed");
        QTest::newRow("two commas") << "Connection refused: 127,0.0,1:5432"
                                    << "Connection refused: 127.0.0.1:5432";
        QTest::newRow("in a URL") << "for url: http://127.0.0,1:8765/api/orders"
                                  << "for url: http://127.0.0.1:8765/api/orders";
        QTest::newRow("a log's time") << "2027-01-05 09:14:15,112 ERROR"
                                      << "2027-01-05 09:14:15,112 ERROR";
        QTest::newRow("a list of numbers") << "sizes 1,2,3,4:5 and 10,20,30,40"
                                           << "sizes 1,2,3,4:5 and 10,20,30,40";
    }

    void dotted_addresses() {
        QFETCH(QString, read);
        QFETCH(QString, fixed);
        QCOMPARE(QString::fromStdString(korvel::analyzer::dotted_addresses(read.toStdString())),
                 fixed);
    }

    // A line's glyphs in cells of 9 px: each character a glyph in its cell (a space an empty
    // cell), `|` before a glyph where a word starts, `#` a glyph whose box spans five cells
    // (the engine's box over its neighbours, or an underscore it left out), and with `uneven`
    // the glyphs placed as a proportional font's are.
    void word_starts_in_cells_data() {
        QTest::addColumn<QString>("read");
        QTest::addColumn<bool>("uneven");
        QTest::addColumn<QString>("words");
        QTest::newRow("dot parted from the next glyph")
            << "$ |cat |notes.|txt" << false << "$ |cat |notes.txt";
        QTest::newRow("colon parted from the next glyph")
            << "at |Module.load |(node:|internal/cjs)" << false
            << "at |Module.load |(node:internal/cjs)";
        QTest::newRow("spaces kept") << "at |com.shop.Main |main |(Main.java:9)" << false
                                     << "at |com.shop.Main |main |(Main.java:9)";
        QTest::newRow("a box over its neighbours")
            << "shop.dir/modul# |5.cpp.o" << false << "shop.dir/modul# |5.cpp.o";
        QTest::newRow("proportional font") << "Permission |denied |for |notes.|txt" << true
                                           << "Permission |denied |for |notes.|txt";
        QTest::newRow("too few glyphs to know the pitch") << "a.|b |c" << false << "a.|b |c";
    }

    void word_starts_in_cells() {
        QFETCH(QString, read);
        QFETCH(bool, uneven);
        QFETCH(QString, words);
        std::vector<Rect> boxes;
        std::vector<bool> starts;
        QString glyphs;
        int cell = 0;
        bool start = true;
        for (QChar c : read) {
            if (c == QLatin1Char('|')) {
                start = true;
                continue;
            }
            if (c != QLatin1Char(' ')) {
                const int x = 9 * cell + (uneven ? (cell * cell) % 5 : 1);
                boxes.push_back(Rect{x, 0, c == QLatin1Char('#') ? 45 : 7, 14});
                starts.push_back(start || boxes.size() == 1);
                glyphs += c;
                start = false;
            }
            ++cell;
        }
        const std::vector<bool> out = cell_word_starts(boxes, starts);
        QString result;
        int g = 0;
        for (QChar c : read) {
            if (c == QLatin1Char('|'))
                continue;
            if (c != QLatin1Char(' ')) {
                if (g > 0 && out[static_cast<std::size_t>(g)])
                    result += QLatin1Char('|');
                ++g;
            }
            result += c;
        }
        QCOMPARE(result, words);
    }
};

QTEST_MAIN(PipelineOcr)
#include "test_pipeline_ocr.moc"
