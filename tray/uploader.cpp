#include "tray/uploader.h"

namespace tray {
UploadWorker::UploadWorker(QString recording_path, QString description, QString narration,
                           QString token)
    : _recording_path(recording_path), _description(description), _narration(narration),
      _token(token) {}
void UploadWorker::run() {
    emit upload_failed(QStringLiteral("not built yet"));
}
} // namespace tray
