#include "tray/capture/portal_recorder.h"

#include "tray/config.h"
#include "tray/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaObject>

namespace korvel {

PortalRecorder::PortalRecorder(bool mic_enabled, CaptureEnvironment env, RecorderReports reports)
    : _mic_enabled(mic_enabled), _env(std::move(env)), _reports(std::move(reports)) {}

PortalRecorder::~PortalRecorder() {
    *_alive = false;
    // Normally stopped already; never leave an encoder behind.
    _stopping = true;
    if (_encoder)
        _encoder->stop();
    _encoder.reset();
    _portal.reset();
}

void PortalRecorder::start(const QString& output_path) {
    _output_path = output_path;
    DalvoSettings settings;
    auto alive = _alive;
    QElapsedTimer asked;
    asked.start();
    _portal = open_screencast_session(settings.screencast_restore_token(), [this, alive] {
        if (*alive)
            _ended(QStringLiteral("the desktop closed the screencast session"));
    });
    qCInfo(lcCapture, "Screencast portal answered in %lld ms",
           static_cast<long long>(asked.elapsed()));
    // The next start offers it, so the desktop need not ask again.
    const QString token = _portal->restore_token();
    if (!token.isEmpty())
        settings.set_screencast_restore_token(token);
    // The same input as on X11, looked at the same way before the start; a failure later, at
    // the start or during the recording, costs only the sound too.
    bool with_sound = _mic_enabled;
    if (with_sound) {
        if (const std::optional<QString> why = _env.microphone_problem()) {
            _warn_mic(*why);
            with_sound = false;
        }
    }
    EncoderReports reports;
    reports.failed = [this, alive](const QString& why) {
        if (*alive)
            _ended(why);
    };
    reports.sound_lost = [this, alive](const QString& why) {
        if (*alive)
            _warn_mic(why);
    };
    try {
        _encoder = start_screen_encoder(_portal->stream(), _output_path, with_sound,
                                        _env.native_size(), std::move(reports));
    } catch (...) {
        _portal.reset();
        throw;
    }
}

void PortalRecorder::_warn_mic(const QString& reason) {
    report_mic_unavailable(_reports, reason);
}

// The recording ended by itself. The owner is told from a fresh turn of the event loop: its
// stop tears down the session whose signal may be running this.
void PortalRecorder::_ended(const QString& why) {
    // Before the encoder runs, a closed session makes the start itself fail.
    if (_stopping || _ended_reported || !_encoder)
        return;
    _ended_reported = true;
    qCWarning(lcCapture, "The recording ended: %s", qUtf8Printable(why));
    auto alive = _alive;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
            if (*alive && !_stopping && _reports.ended)
                _reports.ended();
        },
        Qt::QueuedConnection);
}

void PortalRecorder::stop() {
    _stopping = true;
    if (!_encoder)
        return;
    _encoder->stop();
    const bool pictures = _encoder->had_pictures();
    _encoder.reset();
    _portal.reset();
    if (!pictures) {
        // Only the container's header: nothing to analyse, and not a kept recording.
        qCWarning(lcCapture, "The screen stream sent no picture; no recording was made");
        QFile::remove(_output_path);
    }
}

bool PortalRecorder::is_recording() const {
    // An encoder whose stream ended still needs its stop to finish the file.
    return _encoder != nullptr;
}

} // namespace korvel
