#pragma once

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace tray {

// The pill that shows "Analyzing..." and then the outcome of an analysis.
class StatusOverlay : public QWidget {
    Q_OBJECT
public:
    StatusOverlay();
    void show_analyzing();
    void show_copied();
    void show_failed(const QString& msg = QStringLiteral("Analysis failed"));

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void _advance_spinner();

private:
    void _position();

    QString _text;
    QColor _color{200, 200, 200};
    QColor _bg_color{30, 30, 30, 220};
    int _spinner_idx = 0;
    bool _spinning = false;
    QTimer* _spinner_timer = nullptr;
    QTimer* _dismiss_timer = nullptr;
};

} // namespace tray
