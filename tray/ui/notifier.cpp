#include "tray/ui/notifier.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace korvel {

namespace {

class BalloonNotifier : public Notifier {
public:
    explicit BalloonNotifier(QSystemTrayIcon* icon) : _icon(icon) {
        // Qt reports a click on its latest message only.
        QObject::connect(icon, &QSystemTrayIcon::messageClicked, &_context, [this] {
            if (auto on_click = std::exchange(_on_click, nullptr))
                on_click();
        });
    }

    void show(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms,
              std::function<void()> on_click, std::function<void()> on_gone) override {
        _on_click = std::move(on_click);
        _icon->showMessage(title, text, icon, ms);
        // Qt tells nothing of the balloon's end; it stays for its time at most.
        if (on_gone)
            QTimer::singleShot(ms, &_context, std::move(on_gone));
    }

    QString kind() const override { return QStringLiteral("tray balloon"); }

private:
    QObject _context;
    QSystemTrayIcon* _icon;
    std::function<void()> _on_click;
};

} // namespace

std::unique_ptr<Notifier> make_balloon_notifier(QSystemTrayIcon* icon) {
    return std::make_unique<BalloonNotifier>(icon);
}

} // namespace korvel
