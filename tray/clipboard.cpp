#include "tray/clipboard.h"

#include "core/errors.h"
#include "tray/config.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

namespace korvel {

namespace {

ClipboardWriter& current_writer() {
    static ClipboardWriter writer;
    return writer;
}

void write_fallback(const QString& text) {
    const QString path = FALLBACK_PATH();
    const QString folder = QFileInfo(path).absolutePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdU16String()), ec);
    if (ec)
        throw Error(
            QStringLiteral("Could not save the diagnosis: cannot create the folder %1: %2")
                .arg(QDir::toNativeSeparators(folder), QString::fromStdString(ec.message())));
    QFile file(path);
    // Text mode: the platform's line ends in the file, LF on the clipboard.
    const bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text) &&
                    file.write(text.toUtf8()) >= 0 && file.flush();
    if (!ok)
        throw Error(QStringLiteral("Could not save the diagnosis to %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
}

} // namespace

bool write_system_clipboard(const QString& text) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    auto* data = new QMimeData;
    data->setText(text);
    clipboard->setMimeData(data, QClipboard::Clipboard); // the clipboard takes ownership

    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        // Qt goes on claiming ownership when the X server ignored the new owner (another
        // program set the clipboard with a newer timestamp). Reading back asks the server who
        // owns the selection: our own data comes back only when that is this program.
        return clipboard->mimeData(QClipboard::Clipboard) == data;
    }
    if (platform == QLatin1String("cocoa")) {
        // The pasteboard reports no failures and Qt never claims ownership there.
        return true;
    }
    // Windows answers from the OLE clipboard; platforms without a system clipboard (offscreen,
    // minimal, vnc, ...) keep the text in the process and never own the clipboard.
    return clipboard->ownsClipboard();
}

ClipboardWriter set_clipboard_writer(ClipboardWriter writer) {
    return std::exchange(current_writer(), std::move(writer));
}

bool copy_diagnosis(const DiagnosisResponse& diagnosis) {
    const QString text = format_diagnosis_markdown(diagnosis);
    const ClipboardWriter& writer = current_writer();
    if (writer ? writer(text) : write_system_clipboard(text))
        return true;
    write_fallback(text);
    return false;
}

} // namespace korvel
