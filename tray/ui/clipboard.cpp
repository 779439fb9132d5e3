#include "tray/ui/clipboard.h"

#include "core/errors.h"
#include "core/file.h"
#include "tray/config.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <utility>

namespace korvel {

namespace {

ClipboardWriter& current_writer() {
    static ClipboardWriter writer;
    return writer;
}

// Through a new temporary file and one rename, like the IPC file: a full disk keeps the
// previous fallback whole, and a link in either place is replaced, never written through.
void write_fallback(const QString& text) {
    const QFileInfo info(FALLBACK_PATH());
    const auto native = [](const QString& path) {
        return std::filesystem::path(path.toStdU16String());
    };
    try {
        make_private_folder(native(info.absolutePath()));
        replace_file(native(info.absoluteFilePath()),
                     native(info.absolutePath() + QStringLiteral("/last_diagnosis.md.tmp")),
                     text.toUtf8().toStdString(), /*text_mode=*/true);
    } catch (const FileError& e) {
        throw Error(std::string("Could not save the diagnosis: ") + e.what());
    }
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
    return copy_markdown(format_diagnosis_markdown(diagnosis));
}

bool copy_markdown(const QString& text) {
    const ClipboardWriter& writer = current_writer();
    if (writer ? writer(text) : write_system_clipboard(text))
        return true;
    write_fallback(text);
    return false;
}

} // namespace korvel
