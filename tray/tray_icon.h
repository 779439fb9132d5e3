#pragma once

#include <QIcon>
#include <QMap>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVector>

namespace tray {

class DalvoTrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit DalvoTrayIcon(QObject* parent = nullptr);
    // "idle", "recording", "processing" (animated), "ready"; anything else shows idle.
    void set_state(const QString& state, const QString& tooltip = QString());

private slots:
    void _advance_spinner();

private:
    int _spinner_idx = 0;
    QTimer* _spinner_timer = nullptr;
};

} // namespace tray
