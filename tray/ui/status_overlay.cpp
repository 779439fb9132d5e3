#include "tray/ui/status_overlay.h"

#include "core/text.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <iterator>

namespace korvel {

namespace {

// Braille patterns that read as a dot running round: ⠋⠙⠹⠸⠼⠴⠦⠧
constexpr char16_t SPINNER_CHARS[] = {u'\u280B', u'\u2819', u'\u2839', u'\u2838',
                                      u'\u283C', u'\u2834', u'\u2826', u'\u2827'};
constexpr int SPINNER_STEPS = std::size(SPINNER_CHARS);

namespace geometry = overlay::status;

QColor qcolor(const overlay::Rgba& c) {
    return QColor(c.r, c.g, c.b, c.a);
}

} // namespace

StatusOverlay::StatusOverlay() : QWidget(nullptr) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                   Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(WIDTH, HEIGHT);

    _spinner_timer = new QTimer(this);
    _spinner_timer->setInterval(120);
    connect(_spinner_timer, &QTimer::timeout, this, &StatusOverlay::_advance_spinner);
    _dismiss_timer = new QTimer(this);
    _dismiss_timer->setSingleShot(true);
    connect(_dismiss_timer, &QTimer::timeout, this, [this] {
        hide();
        emit result_gone();
    });
}

QPoint StatusOverlay::position_for(const QRect& available) {
    return {available.right() - WIDTH - overlay::MARGIN, available.top() + overlay::MARGIN};
}

void StatusOverlay::show_analyzing() {
    const bool replaces_result = showing_result();
    _text = QStringLiteral("Analyzing...");
    _color = qcolor(geometry::ANALYZING_TEXT);
    _bg_color = qcolor(geometry::ANALYZING_BACKGROUND);
    // The index runs on from where the last analysis left it.
    _spinning = true;
    _spinner_timer->start();
    _dismiss_timer->stop();
    _position();
    // No repaint here: a hidden pill is painted when shown, a visible one with the first
    // spinner step.
    show();
    raise();
    if (replaces_result)
        emit result_gone();
}

void StatusOverlay::show_copied() {
    _show_result(QStringLiteral("Copied to clipboard!"), qcolor(geometry::COPIED_TEXT),
                 qcolor(geometry::COPIED_BACKGROUND), 2500);
}

void StatusOverlay::show_failed(const QString& msg) {
    _show_result(first_code_points(msg, MAX_FAILED_CHARS), qcolor(geometry::FAILED_TEXT),
                 qcolor(geometry::FAILED_BACKGROUND), 4000);
}

void StatusOverlay::_show_result(const QString& text, const QColor& color, const QColor& bg_color,
                                 int dismiss_ms) {
    _spinning = false;
    _spinner_timer->stop();
    _text = text;
    _color = color;
    _bg_color = bg_color;
    _position();
    update();
    show();
    raise();
    // Restarts a pending countdown, so the latest result always gets its full time.
    _dismiss_timer->start(dismiss_ms);
}

void StatusOverlay::_position() {
    QScreen* screen = _screen ? _screen.data() : QGuiApplication::primaryScreen();
    if (screen) {
        setScreen(screen);
        move(position_for(screen->availableGeometry()));
    }
}

void StatusOverlay::_advance_spinner() {
    _spinner_idx = (_spinner_idx + 1) % SPINNER_STEPS;
    update();
}

void StatusOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);

    p.setPen(Qt::NoPen);
    p.setBrush(_bg_color);
    p.drawRoundedRect(QRectF(0, 0, WIDTH, HEIGHT), geometry::RADIUS, geometry::RADIUS,
                      Qt::AbsoluteSize);

    int text_x = geometry::TEXT_X;
    if (_spinning) {
        p.setPen(_color);
        p.setFont(QFont(QStringLiteral("Segoe UI"), geometry::SPINNER_POINTS, QFont::Normal));
        p.drawText(QPointF(geometry::SPINNER_X, geometry::SPINNER_BASELINE),
                   QString(QChar(SPINNER_CHARS[_spinner_idx])));
        text_x = geometry::TEXT_AFTER_SPINNER;
    }

    QFont font(QStringLiteral("Segoe UI"), geometry::TEXT_POINTS);
    font.setBold(true);
    p.setPen(_color);
    p.setFont(font);
    // Neither wrapped nor elided: whatever passes the right edge is cut off.
    p.drawText(QPointF(text_x, geometry::TEXT_BASELINE), _text);
}

} // namespace korvel
