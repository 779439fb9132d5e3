#pragma once

#include "core/prepared_diagnosis.h"
#include "tray/service/upload_failure.h"

#include <QString>
#include <QThread>

namespace korvel {

// Sends one recording to the analysis service on its own thread and emits exactly one of
// diagnosis_ready / diagnosis_refused / upload_failed (its kind and the failure's own text). The
// diagnosis arrives as its texts, made on this thread; one too large to save is refused here, and
// its recording is kept for another try.
class UploadWorker : public QThread {
    Q_OBJECT
public:
    explicit UploadWorker(QString recording_path, QString description = QString(),
                          QString narration = QString(), QString token = QString());

signals:
    void diagnosis_ready(const korvel::PreparedDiagnosis& diagnosis);
    void diagnosis_refused(const QString& reason); // completes "Could not save the diagnosis: "
    void upload_failed(const korvel::UploadFailure& failure);

protected:
    void run() override;

private:
    const QString _recording_path;
    const QString _description;
    const QString _narration;
    const QString _token;
};

} // namespace korvel
