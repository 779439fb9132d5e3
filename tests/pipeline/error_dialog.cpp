// The error dialog of the recording fixture: a plain critical message box with the given text,
// titled like an application's error, at a fixed place away from the terminal.
#include <QApplication>
#include <QFont>
#include <QMessageBox>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setFont(QFont(QStringLiteral("DejaVu Sans"), 12));
    const QString text = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Error");
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error - Orders"), text, QMessageBox::Ok);
    box.move(1000, 560);
    box.show();
    return app.exec();
}
