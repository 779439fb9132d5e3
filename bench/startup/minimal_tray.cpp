// A tray icon with a five-entry menu and nothing else: the floor that the real program's
// start-up time and memory are compared with. Argument: a PNG for the icon, so both programs
// decode an image the same way.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("MinimalTray"));

    QPixmap image(32, 32);
    if (argc < 2 || !image.load(QString::fromLocal8Bit(argv[1])))
        image.fill(Qt::gray);

    QMenu menu;
    menu.addAction(QStringLiteral("Idle"))->setEnabled(false);
    QAction* toggle = menu.addAction(QStringLiteral("Toggle"));
    toggle->setCheckable(true);
    toggle->setChecked(true);
    menu.addAction(QStringLiteral("Something"));
    menu.addAction(QStringLiteral("Nothing yet"))->setEnabled(false);
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app,
                     &QApplication::quit);

    QSystemTrayIcon tray{QIcon(image)};
    tray.setContextMenu(&menu);
    tray.setToolTip(QStringLiteral("Minimal tray"));
    tray.show();
    return QApplication::exec();
}
