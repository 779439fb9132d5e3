#pragma once

#include "core/overlay_geometry.h"

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace korvel {

// The floating "REC" pill shown while a recording runs.
class RecordingOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = overlay::rec::WIDTH;
    static constexpr int HEIGHT = overlay::rec::HEIGHT;

    RecordingOverlay();
    // Shows the pill on `screen` (the one being recorded), or on the primary screen, counting
    // from `elapsed_seconds` (a pill that came up after the recording began).
    void start(QScreen* screen = nullptr, int elapsed_seconds = 0);
    void stop();

    // Where the pill goes on a screen whose work area is `available`: 20 px in from its
    // top-right corner.
    static QPoint position_for(const QRect& available);
    // The counter as minutes and two-digit seconds: 0:00, 0:09, 1:05, 10:00.
    static QString elapsed_text(int seconds);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void _blink();
    void _tick();

private:
    friend struct RecordingOverlayProbe; // tests

    int _elapsed = 0;
    bool _dot_visible = true;
    QTimer* _blink_timer = nullptr;
    QTimer* _tick_timer = nullptr;
};

} // namespace korvel
