#pragma once

#include "core/record.h"

#include <QString>
#include <QThread>

namespace korvel {

// Sends one recording to the analysis service on its own thread and emits exactly one of
// diagnosis_ready / upload_failed ("no_connection" or the failure's own text).
class UploadWorker : public QThread {
    Q_OBJECT
public:
    explicit UploadWorker(QString recording_path, QString description = QString(),
                          QString narration = QString(), QString token = QString());

    // Test seam only: the wait limit (seconds) of workers started afterwards. The product
    // never calls it and keeps 90 s.
    static void set_test_wait_seconds(long seconds);

signals:
    void diagnosis_ready(const korvel::DiagnosisResponse& diagnosis);
    void upload_failed(const QString& error);

protected:
    void run() override;

private:
    const QString _recording_path;
    const QString _description;
    const QString _narration;
    const QString _token;
};

} // namespace korvel
