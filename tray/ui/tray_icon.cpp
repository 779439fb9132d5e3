#include "tray/ui/tray_icon.h"

// The images live in the tray library, which is static: nothing refers to its resource data,
// so the linker would drop it unless it is registered explicitly. Outside any namespace, as
// the macro requires.
static void register_icon_resources() {
    Q_INIT_RESOURCE(icons);
}

namespace korvel {

QMap<QString, QIcon> DalvoTrayIcon::ICONS;
QList<QIcon> DalvoTrayIcon::SPINNER_ICONS;

namespace {

// Each file holds the 64 px drawing; the smaller sizes a panel asks for most are drawn
// separately in "<size>/<name>" so they stay sharp instead of being scaled down.
constexpr int EXTRA_SIZES[] = {16, 22, 24, 32, 48};

QIcon icon_from(const QString& name) {
    const QString folder = QString::fromLatin1(ASSETS);
    // A missing file just leaves that size out (an empty icon at worst); nothing is reported.
    QIcon icon(folder + QLatin1Char('/') + name);
    for (int size : EXTRA_SIZES)
        icon.addFile(folder + QLatin1Char('/') + QString::number(size) + QLatin1Char('/') + name,
                     QSize(size, size));
    return icon;
}

} // namespace

QIcon DalvoTrayIcon::load_icons() {
    if (ICONS.isEmpty()) {
        register_icon_resources();
        ICONS.insert(QStringLiteral("idle"), icon_from(QStringLiteral("icon_idle.png")));
        ICONS.insert(QStringLiteral("recording"), icon_from(QStringLiteral("icon_recording.png")));
        ICONS.insert(QStringLiteral("ready"), icon_from(QStringLiteral("icon_ready.png")));
        SPINNER_ICONS.clear();
        for (int i = 0; i < SPINNER_STEPS; ++i)
            SPINNER_ICONS.append(icon_from(QStringLiteral("icon_processing_%1.png").arg(i)));
    }
    return ICONS.value(QStringLiteral("idle"));
}

namespace {

// The still image of each state; PROCESSING turns the spinner instead.
QString image_key(AppState state) {
    switch (state) {
    case AppState::RECORDING:
        return QStringLiteral("recording");
    case AppState::READY:
        return QStringLiteral("ready");
    case AppState::IDLE:
    case AppState::PROCESSING:
        break;
    }
    return QStringLiteral("idle");
}

} // namespace

DalvoTrayIcon::DalvoTrayIcon(QObject* parent) : QSystemTrayIcon(load_icons(), parent) {
    _spinner_idx = 0;
    _spinner_timer = new QTimer(this);
    _spinner_timer->setInterval(SPINNER_INTERVAL_MS);
    connect(_spinner_timer, &QTimer::timeout, this, &DalvoTrayIcon::_advance_spinner);
}

void DalvoTrayIcon::set_state(AppState state, const QString& tooltip) {
    _spinner_timer->stop();
    if (state == AppState::PROCESSING) {
        // The previous image stays until the first step shows spinner image 0.
        _spinner_idx = 0;
        _spinner_timer->start();
    } else {
        setIcon(ICONS.value(image_key(state)));
    }
    if (!tooltip.isEmpty())
        setToolTip(tooltip);
}

void DalvoTrayIcon::_advance_spinner() {
    setIcon(SPINNER_ICONS.value(_spinner_idx));
    _spinner_idx = (_spinner_idx + 1) % SPINNER_STEPS;
}

} // namespace korvel
