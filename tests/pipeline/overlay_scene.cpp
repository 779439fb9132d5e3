// The tray's own pills on a screen of the recording fixture: a backdrop of one colour over the
// whole primary screen, optionally a red error line beside the pills, and the real REC pill.
// A line "analyzing" on standard input swaps the REC pill for the status pill, as the tray does
// when a recording stops. Each step is reported on standard output once its window is painted.
//
//   overlay_scene BACKDROP_COLOUR [ERROR_TEXT]
#include "tray/ui/recording_overlay.h"
#include "tray/ui/status_overlay.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QScreen>
#include <QSocketNotifier>
#include <QTextStream>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

using namespace korvel;

namespace {

// Reports `what` once `w` has painted itself after being shown.
class PaintReport : public QObject {
public:
    PaintReport(QWidget* w, const char* what) : QObject(w), _what(what) {
        w->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && _what) {
            // After the paint event the backing store is flushed: report from the loop.
            const char* what = _what;
            _what = nullptr;
            QMetaObject::invokeMethod(
                this, [what] { std::printf("%s\n", what), std::fflush(stdout); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    const char* _what;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->geometry();

    QWidget backdrop(nullptr, Qt::FramelessWindowHint);
    backdrop.setGeometry(area);
    backdrop.setStyleSheet(QStringLiteral("background: %1;").arg(QString::fromLocal8Bit(argv[1])));
    if (argc > 2) {
        // Red text as a terminal shows it, ending just left of the REC pill, on its line.
        auto* line = new QLabel(QString::fromLocal8Bit(argv[2]), &backdrop);
        line->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 14));
        line->setStyleSheet(QStringLiteral("color: #ff3030;"));
        line->adjustSize();
        const QPoint pill = RecordingOverlay::position_for(screen->availableGeometry());
        line->move(pill.x() - area.x() - line->width() - 12,
                   pill.y() - area.y() + (RecordingOverlay::HEIGHT - line->height()) / 2);
    }
    backdrop.show();

    RecordingOverlay rec;
    StatusOverlay status;
    status.set_screen(screen);
    new PaintReport(&rec, "recording");
    new PaintReport(&status, "analyzing");
    rec.start(screen);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        if (QByteArray(buf, static_cast<int>(n)).contains("analyzing")) {
            rec.stop();
            status.show_analyzing();
        }
    });
    return app.exec();
}
