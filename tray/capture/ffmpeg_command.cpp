/*
 * Finds the ffmpeg executable and composes the two halves of its command line, input and output.
 * The input half depends on the system: on macOS and Windows, device names come from short ffmpeg
 * listings whose error output is searched line by line, while elsewhere the area under the pointer
 * is grabbed from X11. Questions about the system go through the CaptureEnvironment passed in. A
 * failed microphone search on Windows costs only the sound, whereas a failed screen listing
 * reaches the caller as an exception.
 */
#include "tray/capture/ffmpeg_command.h"

#include "core/errors.h"
#include "tray/config.h"
#include "tray/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace korvel {

namespace {

// Shared by the grabbing inputs and the output flags, so both halves of the command agree on the
// rate as long as they are given the same native_size.
QString fps_text(bool native_size) {
    return QString::number(native_size ? NATIVE_RECORDING_FPS : RECORDING_FPS);
}

// The picture ffmpeg encodes. At the monitor's own size, a row or column is cropped off an odd
// size (H.264 in 4:2:0 needs even ones); cropping leaves the text's pixels as they are.
QString video_filter(bool native_size) {
    // For example, 1367x769 is recorded as 1366x768.
    if (native_size)
        return QStringLiteral("crop=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p");
    // The height -2 makes ffmpeg keep the aspect ratio and round to an even number, which yuv420p
    // needs.
    return QStringLiteral("scale=%1:-2,format=yuv420p").arg(RECORDING_WIDTH);
}

QStringList lines_of(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        // Windows line ends leave a carriage return after the split; dropping it gives the callers
        // the same lines on every system.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

// The index between the second "[" and the next "]" of a "Capture screen" line, e.g.
// "[AVFoundation indev @ 0x7f] [2] Capture screen 0" gives "2". A line that does not have
// that shape, or an empty index, gives the default "1": a malformed index would only make
// the recording fail.
QString screen_index_of(const QString& line) {
    // A failed search passes -1 down the chain, so one test of close covers every missing bracket.
    // In "[AVF] [2] Capture screen 0" the positions are 0, 6 and 8, and the one character from 7
    // is "2".
    const qsizetype first = line.indexOf(QLatin1Char('['));
    const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char('['), first + 1);
    const qsizetype close = second < 0 ? -1 : line.indexOf(QLatin1Char(']'), second + 1);
    if (close < 0)
        return QStringLiteral("1");
    const QString index = line.mid(second + 1, close - second - 1).trimmed();
    return index.isEmpty() ? QStringLiteral("1") : index;
}

QString listing(const CaptureEnvironment& env, const QStringList& args, int timeout_ms) {
    return env.list(get_ffmpeg(env), args, timeout_ms);
}

} // namespace

QStringList shipped_ffmpeg_candidates(const QString& app_dir, OperatingSystem os) {
    const QString exe =
        os == OperatingSystem::WINDOWS ? QStringLiteral("ffmpeg.exe") : QStringLiteral("ffmpeg");
    const QDir dir(app_dir);
    // For "/opt/x/bin" on Linux these are "/opt/x/bin/ffmpeg" and "/opt/x/lib/korvel/ffmpeg";
    // cleanPath resolves the "..".
    return {dir.absoluteFilePath(exe),
            QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("../lib/korvel/") + exe))};
}

std::optional<QString> locate_shipped_ffmpeg(const QString& app_dir, OperatingSystem os) {
    // An empty path would make QDir mean the current working folder, and an ffmpeg that happens to
    // lie there would be taken for the shipped one.
    if (app_dir.isEmpty())
        return std::nullopt;
    for (const QString& candidate : shipped_ffmpeg_candidates(app_dir, os)) {
        const QFileInfo info(candidate);
        // The isFile test matters because a folder can carry the executable bit too.
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return std::nullopt;
}

QString get_ffmpeg(const CaptureEnvironment& env) {
    // The shipped copy comes first, so an ffmpeg installed by the user is only the fallback.
    if (const std::optional<QString> shipped = env.shipped_ffmpeg())
        return *shipped;
    const QString on_path = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (!on_path.isEmpty())
        return on_path;
    throw Error(QString::fromUtf8("ffmpeg not found — please reinstall Korvel"));
}

QString run_listing(const QString& program, const QStringList& args, int timeout_ms) {
    // One deadline covers both starting and finishing: if the start takes 200 ms of 5000, 4800
    // remain for the listing.
    const QDeadlineTimer deadline(timeout_ms);
    QProcess proc;
    // A listing has nothing to read; a closed input keeps ffmpeg from waiting on one.
    proc.setStandardInputFile(QProcess::nullDevice());
    proc.start(program, args);
    // waitForStarted also returns false when time runs out, so only a process that is not running
    // counts as a failed start. One still starting goes on to the wait below and is killed there.
    if (!proc.waitForStarted(static_cast<int>(deadline.remainingTime())) &&
        proc.state() == QProcess::NotRunning)
        throw Error(QStringLiteral("Cannot start %1: %2").arg(program, proc.errorString()));
    proc.waitForFinished(static_cast<int>(deadline.remainingTime()));
    // The state decides, not the result of waitForFinished, which is also false for a process that
    // had already ended.
    if (proc.state() != QProcess::NotRunning) {
        proc.kill();
        // Waits without a limit for the killed process to be gone, so that proc is not destroyed
        // while its child still runs.
        proc.waitForFinished(-1);
        throw Error(QStringLiteral("ffmpeg did not finish the device listing within %1 s")
                        .arg(timeout_ms / 1000.0));
    }
    // ffmpeg prints device listings on standard error. QProcess has collected the text during the
    // waits, so it can be read after the end.
    return QString::fromLocal8Bit(proc.readAllStandardError());
}

QString _detect_macos_screen_index(const CaptureEnvironment& env) {
    // Failures (no ffmpeg, no start, a hung listing) go to the caller; the exit status does
    // not matter because a listing always "fails" for want of an input.
    const QString err = listing(env,
                                {QStringLiteral("-f"), QStringLiteral("avfoundation"),
                                 QStringLiteral("-list_devices"), QStringLiteral("true"),
                                 QStringLiteral("-i"), QString()},
                                MACOS_LISTING_TIMEOUT_MS);
    // The first matching line wins: with screens listed as 2 and 3, the result is "2".
    for (const QString& line : lines_of(err)) {
        if (line.contains(QLatin1String("Capture screen")))
            return screen_index_of(line);
    }
    return QStringLiteral("1");
}

std::optional<QString> _detect_windows_mic(const CaptureEnvironment& env) {
    try {
        const QString err =
            listing(env,
                    {QStringLiteral("-list_devices"), QStringLiteral("true"), QStringLiteral("-f"),
                     QStringLiteral("dshow"), QStringLiteral("-i"), QStringLiteral("dummy")},
                    WINDOWS_LISTING_TIMEOUT_MS);
        for (const QString& line : lines_of(err)) {
            if (!line.contains(QLatin1String("(audio)")))
                continue;
            // The name is what stands between the first two quotes: '"Headset (USB)" (audio)'
            // gives 'Headset (USB)'. A line without such a pair is passed over and the search goes
            // on.
            const qsizetype open = line.indexOf(QLatin1Char('"'));
            const qsizetype close = open < 0 ? -1 : line.indexOf(QLatin1Char('"'), open + 1);
            if (close < 0)
                continue;
            const QString name = line.mid(open + 1, close - open - 1);
            qCInfo(lcCapture, "Detected Windows mic: %s", qUtf8Printable(name));
            return name;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        // Sound is optional: the recording goes ahead without it.
        qCWarning(lcCapture, "Failed to detect Windows mic: %s", e.what());
        return std::nullopt;
    }
}

QStringList _build_input_flags(bool mic_enabled, const CaptureEnvironment& env) {
    const OperatingSystem os = env.system();
    if (os == OperatingSystem::MACOS) {
        const QString index = _detect_macos_screen_index(env);
        // avfoundation takes video and audio in one input, written "video:audio": screen 2 gives
        // "2:default" with the microphone and "2:none" without.
        return {QStringLiteral("-f"),
                QStringLiteral("avfoundation"),
                QStringLiteral("-capture_screen_cursor"),
                QStringLiteral("1"),
                QStringLiteral("-i"),
                index + (mic_enabled ? QStringLiteral(":default") : QStringLiteral(":none"))};
    }
    if (os == OperatingSystem::WINDOWS) {
        // ffmpeg applies options to the next -i, so the format and rate must stand before
        // "desktop". gdigrab delivers no sound, hence the microphone is added as a second input
        // with options of its own.
        QStringList flags{QStringLiteral("-f"),         QStringLiteral("gdigrab"),
                          QStringLiteral("-framerate"), fps_text(env.native_size()),
                          QStringLiteral("-i"),         QStringLiteral("desktop")};
        if (mic_enabled) {
            const std::optional<QString> mic = _detect_windows_mic(env);
            // An empty name, from a line with "" in it, is treated like no microphone, since
            // "audio=" alone names no device.
            if (mic && !mic->isEmpty()) {
                flags << QStringLiteral("-f") << QStringLiteral("dshow")
                      << QStringLiteral("-audio_buffer_size") << QStringLiteral("50")
                      << QStringLiteral("-i") << QStringLiteral("audio=") + *mic;
            } else {
                qCWarning(lcCapture, "No microphone found, recording without audio");
            }
        }
        return flags;
    }
    // Every system other than macOS and Windows is recorded through X11. An exception from finding
    // the pointer's area goes to the caller.
    return x11_input_flags(env.pointer_area(), mic_enabled, env.native_size());
}

QStringList x11_input_flags(const ScreenArea& area, bool mic_enabled, bool native_size) {
    // The size must be given before -i to apply to the grab; the area's offset is not among these
    // options and comes with the input name from x11grab_input.
    QStringList flags{QStringLiteral("-f"),
                      QStringLiteral("x11grab"),
                      QStringLiteral("-r"),
                      fps_text(native_size),
                      QStringLiteral("-video_size"),
                      QStringLiteral("%1x%2").arg(area.rect.width()).arg(area.rect.height()),
                      QStringLiteral("-i"),
                      x11grab_input(area)};
    if (mic_enabled)
        flags << QStringLiteral("-f") << QStringLiteral("alsa") << QStringLiteral("-i")
              << QStringLiteral("default");
    return flags;
}

std::optional<QString> audio_failure_in(const QString& ffmpeg_errors) {
    static const QLatin1String kAlsa("[alsa @ ");
    for (const QString& line : lines_of(ffmpeg_errors)) {
        if (!line.startsWith(kAlsa))
            continue;
        // The tag ends at the first "] ", so "[alsa @ 0x55] cannot open audio device default"
        // gives "cannot open audio device default". A line with no text after its tag is skipped
        // and a later one may supply the reason.
        const qsizetype close = line.indexOf(QLatin1String("] "));
        const QString reason = close < 0 ? QString() : line.mid(close + 2).trimmed();
        if (!reason.isEmpty())
            return reason;
    }
    return std::nullopt;
}

// The output path must come last, because ffmpeg applies these options to the file that follows
// them. With +faststart the index is moved to the front as the file is finished, so ffmpeg has to
// end by itself for the recording to be complete.
QStringList ffmpeg_output_flags(const QString& output_path, bool native_size) {
    return {QStringLiteral("-r"),
            fps_text(native_size),
            QStringLiteral("-vf"),
            video_filter(native_size),
            QStringLiteral("-c:v"),
            QStringLiteral("libx264"),
            QStringLiteral("-crf"),
            QString::number(RECORDING_CRF),
            QStringLiteral("-preset"),
            QStringLiteral("ultrafast"),
            QStringLiteral("-movflags"),
            QStringLiteral("+faststart"),
            QDir::toNativeSeparators(output_path)};
}

QString ffmpeg_returncode(const QProcess& proc, OperatingSystem os) {
    // After a crash on Unix, QProcess holds the signal number as the exit code. Signal 9 is
    // written as "-9", which keeps it apart from an ordinary exit with status 9.
    if (os != OperatingSystem::WINDOWS && proc.exitStatus() == QProcess::CrashExit)
        return QString::number(-proc.exitCode());
    return QString::number(proc.exitCode());
}

} // namespace korvel
