#pragma once

#include <QRect>
#include <QString>

#include <functional>
#include <optional>

namespace korvel {

// What a recorder tells its owner while it runs. Both are called on the main thread.
struct RecorderReports {
    // Once per recording, with "Microphone unavailable, recording without audio: <reason>",
    // when the recording goes on without sound.
    std::function<void(const QString& text)> mic_warning;
    // Once, from a fresh turn of the event loop, when the recording ended by itself (the
    // desktop closed the screencast session, or its stream failed). `stop` still finishes it.
    std::function<void()> ended;
};

// Logs "Microphone unavailable, recording without audio: <reason>" and reports it.
void report_mic_unavailable(const RecorderReports& reports, const QString& reason);

// One way of recording the screen into an MP4 file. `ScreenCapture` picks one per recording.
class Recorder {
public:
    virtual ~Recorder() = default;

    // Starts writing `output_path`; throws korvel::Error (or another std::exception) with a
    // clear text when it cannot, leaving nothing running.
    virtual void start(const QString& output_path) = 0;
    // Finishes the file and returns once it is complete (or given up on). Blocks.
    virtual void stop() = 0;
    virtual bool is_recording() const = 0;
    // The X11 area being recorded, in display pixels; nothing elsewhere.
    virtual std::optional<QRect> area() const { return std::nullopt; }
};

} // namespace korvel
