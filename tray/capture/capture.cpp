#include "tray/capture/capture.h"

#include "core/errors.h"
#include "core/file.h"
#include "tray/capture/ffmpeg_recorder.h"
#include "tray/capture/portal_recorder.h"
#include "tray/config.h"
#include "tray/log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace korvel {

namespace {

std::filesystem::path fs_path(const QString& path) {
    return QFileInfo(path).filesystemFilePath();
}

void make_recordings_dir(const QString& dir) {
    std::error_code ec;
    std::filesystem::create_directories(fs_path(dir), ec);
    if (!ec && QFileInfo(dir).isDir()) {
        // Recordings show the user's screen: the folder is theirs alone, as the data folder is.
        try {
            make_private_folder(fs_path(dir));
        } catch (const FileError& e) {
            qCWarning(lcCapture, "%s", e.what());
        }
        return;
    }
    // Name the file that stands in the way when there is one: that is what the user can fix.
    QString reason = ec ? QString::fromLocal8Bit(ec.message()) : QStringLiteral("not a folder");
    for (QString p = QDir::cleanPath(dir); !p.isEmpty(); p = QFileInfo(p).path()) {
        const QFileInfo info(p);
        if (info.exists() && !info.isDir()) {
            reason = QStringLiteral("%1 is a file, not a folder").arg(QDir::toNativeSeparators(p));
            break;
        }
        if (info.exists() || info.isRoot() || info.path() == p)
            break;
    }
    throw Error(QStringLiteral("Cannot create the recordings folder %1: %2")
                    .arg(QDir::toNativeSeparators(dir), reason));
}

} // namespace

QString free_recording_path(const QString& dir, const QString& stamp) {
    const QString name =
        QString::fromUtf8(RECORDING_PATTERN).replace(QStringLiteral("{timestamp}"), stamp);
    const QDir folder(dir);
    QString path = folder.absoluteFilePath(name);
    // Two recordings in one second would share the name, and ffmpeg's -y would overwrite the
    // first while it may still be uploading or kept for a retry.
    const QString base = name.chopped(4); // ".mp4"
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = folder.absoluteFilePath(QStringLiteral("%1_%2.mp4").arg(base).arg(n));
    return path;
}

ScreenCapture::ScreenCapture(bool mic_enabled, CaptureRoute route, CaptureEnvironment env)
    : _mic_enabled(mic_enabled), _route(route), _env(std::move(env)) {}

ScreenCapture::~ScreenCapture() = default;

QString ScreenCapture::start() {
    make_recordings_dir(RECORDINGS_DIR());

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    _output_path = free_recording_path(RECORDINGS_DIR(), stamp);

    RecorderReports reports{_mic_warning, _ended};
    if (_route == CaptureRoute::SCREENCAST_PORTAL)
        _recorder = std::make_unique<PortalRecorder>(_mic_enabled, _env, std::move(reports));
    else
        _recorder = std::make_unique<FfmpegRecorder>(_mic_enabled, _env, std::move(reports));
    _recorder->start(*_output_path);
    return *_output_path;
}

std::optional<QString> ScreenCapture::stop() {
    if (_recorder)
        _recorder->stop();
    return _output_path;
}

bool ScreenCapture::is_recording() const {
    return _recorder && _recorder->is_recording();
}

std::optional<QString> ScreenCapture::output_path() const {
    return _output_path;
}

std::optional<QRect> ScreenCapture::area() const {
    return _recorder ? _recorder->area() : std::nullopt;
}

} // namespace korvel
