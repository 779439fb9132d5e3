#pragma once

#include "core/overlay_geometry.h"

#include <QColor>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace korvel {

// The pill that shows "Analyzing..." and then the outcome of an analysis.
class StatusOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = overlay::status::WIDTH;
    static constexpr int HEIGHT = overlay::status::HEIGHT;
    // At most this many characters (code points) of a failure text are shown.
    static constexpr int MAX_FAILED_CHARS = 35;

    StatusOverlay();
    // The screen the pill appears on from now on (the one being recorded); nullptr, or a
    // screen that goes away, means the primary screen.
    void set_screen(QScreen* screen) { _screen = screen; }
    void show_analyzing();
    void show_copied();
    void show_failed(const QString& msg = QStringLiteral("Analysis failed"));
    // True while an outcome (copied or failed) is on screen, not the spinner.
    bool showing_result() const { return isVisible() && !_spinning; }

    // Where the pill goes on a screen whose work area is `available`: 20 px in from its
    // top-right corner.
    static QPoint position_for(const QRect& available);

signals:
    // The outcome left the screen: its time was up, or the spinner took its place.
    void result_gone();

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void _advance_spinner();

private:
    friend struct StatusOverlayProbe; // tests

    void _position();
    void _show_result(const QString& text, const QColor& color, const QColor& bg_color,
                      int dismiss_ms);

    QPointer<QScreen> _screen;
    QString _text;
    QColor _color{200, 200, 200};
    QColor _bg_color{30, 30, 30, 220};
    int _spinner_idx = 0;
    bool _spinning = false;
    QTimer* _spinner_timer = nullptr;
    QTimer* _dismiss_timer = nullptr;
};

} // namespace korvel
