#include "tray/service/uploader.h"

#include "core/errors.h"
#include "core/ipc.h"
#include "core/prepared_diagnosis.h"
#include "tray/config.h"
#include "tray/service/device_id.h"
#include "tray/service/http.h"
#include "tray/service/wire.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <optional>
#include <system_error>

namespace korvel {

namespace {

// How long each wait while sending or receiving may last (under 1 byte a second).
constexpr long WAIT_SECONDS = 90;

// The recording's path with its extension replaced by ".json" (a leading dot of the name is
// not an extension).
QString sidecar_path(const QString& recording_path) {
    const int slash = recording_path.lastIndexOf(QLatin1Char('/'));
    int start = slash + 1;
    while (start < recording_path.size() && recording_path.at(start) == QLatin1Char('.'))
        ++start;
    const int dot = recording_path.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot >= start ? recording_path.left(dot) : recording_path;
    return stem + QStringLiteral(".json");
}

} // namespace

UploadWorker::UploadWorker(QString recording_path, QString description, QString narration,
                           QString token)
    : _recording_path(std::move(recording_path)), _description(std::move(description)),
      _narration(std::move(narration)), _token(std::move(token)) {
    // The record crosses to the main thread through a queued connection.
    qRegisterMetaType<korvel::PreparedDiagnosis>("korvel::PreparedDiagnosis");
    qRegisterMetaType<korvel::UploadFailure>("korvel::UploadFailure");
    http_global_init();
}

void UploadWorker::run() {
    std::optional<PreparedDiagnosis> prepared;
    QString failure;
    QString refused;
    UploadFailureKind kind = UploadFailureKind::OTHER;
    try {
        QFile file(_recording_path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw Error(file.errorString());

        AnalyzeUpload upload;
        upload.base_url = BACKEND_URL();
        upload.video = &file;
        upload.video_size = file.size();
        upload.file_name = QFileInfo(_recording_path).fileName();
        upload.description = _description;
        upload.narration = _narration;
        upload.token = _token;
        upload.device_id = get_device_id();
        upload.fingerprint = get_hardware_fingerprint();
        upload.wait_seconds = WAIT_SECONDS;
        DiagnosisResponse result = post_analyze(upload); // the client is gone when it returns
        file.close();
        // The texts are made here and the record is freed here: for a record of millions of
        // values either would stall the main thread for seconds. One too large to save is
        // refused here too, and its recording stays for another try.
        try {
            prepared = prepare_diagnosis(result);
        } catch (const TextTooLarge& e) {
            refused = error_text(e);
        }
        if (refused.isEmpty()) {
            // A recording that cannot be deleted stays on disk; the analysis still counts.
            QFile::remove(_recording_path);

            const QString sidecar = sidecar_path(_recording_path);
            const std::filesystem::path sidecar_fs = QFileInfo(sidecar).filesystemFilePath();
            std::error_code ec;
            std::filesystem::remove(sidecar_fs, ec); // absent is fine
            if (ec)
                throw Error(QString::fromLocal8Bit(ec.message()));
        }
    } catch (const HttpError& e) {
        failure = e.text();
        kind = e.no_connection()   ? UploadFailureKind::NO_CONNECTION
               : e.status() == 503 ? UploadFailureKind::SERVICE_BUSY
               : e.status() != 0   ? UploadFailureKind::HTTP_STATUS
                                   : UploadFailureKind::OTHER;
    } catch (const std::exception& e) {
        failure = error_text(e);
    } catch (...) {
        failure = QStringLiteral("unknown failure");
    }
    if (!refused.isEmpty()) {
        emit diagnosis_refused(refused);
        return;
    }
    if (failure.isEmpty() && !prepared)
        failure = QStringLiteral("unknown failure");
    if (failure.isEmpty())
        emit diagnosis_ready(*prepared);
    else
        emit upload_failed(UploadFailure{kind, failure});
}

} // namespace korvel
