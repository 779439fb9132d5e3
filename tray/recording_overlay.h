#pragma once

#include <QTimer>
#include <QWidget>

namespace tray {

// The floating "REC" pill shown while a recording runs.
class RecordingOverlay : public QWidget {
    Q_OBJECT
public:
    RecordingOverlay();
    void start();
    void stop();

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void _blink();
    void _tick();

private:
    int _elapsed = 0;
    bool _dot_visible = true;
    QTimer* _blink_timer = nullptr;
    QTimer* _tick_timer = nullptr;
};

} // namespace tray
