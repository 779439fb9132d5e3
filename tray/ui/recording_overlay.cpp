#include "tray/ui/recording_overlay.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace korvel {

namespace {

namespace geometry = overlay::rec;

QColor qcolor(const overlay::Rgba& c) {
    return QColor(c.r, c.g, c.b, c.a);
}

} // namespace

RecordingOverlay::RecordingOverlay() : QWidget(nullptr) {
    // One complete set: a borderless tool window above the others that never takes the
    // keyboard focus from the program being recorded.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(WIDTH, HEIGHT);

    _blink_timer = new QTimer(this);
    _blink_timer->setInterval(500);
    connect(_blink_timer, &QTimer::timeout, this, &RecordingOverlay::_blink);
    _tick_timer = new QTimer(this);
    _tick_timer->setInterval(1000);
    connect(_tick_timer, &QTimer::timeout, this, &RecordingOverlay::_tick);
}

QPoint RecordingOverlay::position_for(const QRect& available) {
    return {available.right() - WIDTH - overlay::MARGIN, available.top() + overlay::MARGIN};
}

QString RecordingOverlay::elapsed_text(int seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void RecordingOverlay::start(QScreen* screen, int elapsed_seconds) {
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        // A window placed on another monitor must also be on that screen for Qt, or its
        // device pixels would be scaled for the wrong one.
        setScreen(screen);
        move(position_for(screen->availableGeometry()));
    }
    _elapsed = elapsed_seconds;
    _dot_visible = true;
    _blink_timer->start();
    _tick_timer->start();
    // No repaint of its own: showing a hidden pill paints it, and a pill that is already up
    // shows the reset look with the next blink.
    show();
    raise();
}

void RecordingOverlay::stop() {
    _blink_timer->stop();
    _tick_timer->stop();
    hide();
}

void RecordingOverlay::_blink() {
    _dot_visible = !_dot_visible;
    update();
}

void RecordingOverlay::_tick() {
    ++_elapsed;
    update();
}

void RecordingOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);

    p.setPen(Qt::NoPen);
    p.setBrush(qcolor(geometry::BACKGROUND));
    p.drawRoundedRect(QRectF(0, 0, WIDTH, HEIGHT), geometry::RADIUS, geometry::RADIUS,
                      Qt::AbsoluteSize);

    if (_dot_visible) {
        p.setBrush(qcolor(geometry::DOT));
        p.drawEllipse(
            QRectF(geometry::DOT_X, geometry::DOT_Y, geometry::DOT_SIZE, geometry::DOT_SIZE));
    }

    QFont font(QStringLiteral("Segoe UI"), geometry::LABEL_POINTS);
    font.setBold(true);
    p.setPen(qcolor(geometry::LABEL));
    p.setFont(font);
    p.drawText(QPointF(geometry::LABEL_X, geometry::BASELINE), QStringLiteral("REC"));

    font.setPointSize(geometry::TIME_POINTS);
    p.setPen(qcolor(geometry::TIME));
    p.setFont(font);
    p.drawText(QPointF(geometry::TIME_X, geometry::BASELINE), elapsed_text(_elapsed));
}

} // namespace korvel
