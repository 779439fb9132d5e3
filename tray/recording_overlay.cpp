#include "tray/recording_overlay.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace korvel {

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
    return {available.right() - WIDTH - 20, available.top() + 20};
}

QString RecordingOverlay::elapsed_text(int seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void RecordingOverlay::start(QScreen* screen) {
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        // A window placed on another monitor must also be on that screen for Qt, or its
        // device pixels would be scaled for the wrong one.
        setScreen(screen);
        move(position_for(screen->availableGeometry()));
    }
    _elapsed = 0;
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
    p.setBrush(QColor(30, 30, 30, 210));
    p.drawRoundedRect(QRectF(0, 0, WIDTH, HEIGHT), 18, 18, Qt::AbsoluteSize);

    if (_dot_visible) {
        p.setBrush(QColor(255, 50, 50));
        p.drawEllipse(QRectF(14, 11, 14, 14));
    }

    QFont font(QStringLiteral("Segoe UI"), 11);
    font.setBold(true);
    p.setPen(QColor(255, 70, 70));
    p.setFont(font);
    p.drawText(QPointF(34, 25), QStringLiteral("REC"));

    font.setPointSize(10);
    p.setPen(QColor(200, 200, 200));
    p.setFont(font);
    p.drawText(QPointF(78, 25), elapsed_text(_elapsed));
}

} // namespace korvel
