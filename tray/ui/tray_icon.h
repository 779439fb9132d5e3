#pragma once

#include "tray/app_state.h"

#include <QIcon>
#include <QList>
#include <QMap>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

namespace korvel {

// The icon images, compiled into the program's resources so they are found wherever it runs.
inline constexpr char ASSETS[] = ":/tray";

class DalvoTrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit DalvoTrayIcon(QObject* parent = nullptr);
    // The state's image; PROCESSING turns the spinner.
    void set_state(AppState state, const QString& tooltip = QString());

private slots:
    void _advance_spinner();

private:
    friend struct TrayIconProbe; // tests

    static constexpr int SPINNER_STEPS = 8;
    static constexpr int SPINNER_INTERVAL_MS = 125;

    // Fills the class-wide icons on first use and returns the idle icon.
    static QIcon load_icons();

    // Shared by every instance, filled once per process by the first construction.
    static QMap<QString, QIcon> ICONS;
    static QList<QIcon> SPINNER_ICONS;

    int _spinner_idx = 0;
    QTimer* _spinner_timer = nullptr;
};

} // namespace korvel
