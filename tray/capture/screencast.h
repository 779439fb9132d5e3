#pragma once

// Recording a Wayland session: the desktop's screencast portal hands over the screen as a
// PipeWire stream, and an in-process encoder writes it to the MP4 file. The Linux adapters are
// screencast_portal_linux and screen_encoder_linux; other systems have stand-ins that refuse.

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

namespace korvel {

// How long one portal request may take before the start fails. Start gets longer: the desktop
// may show its own dialog where the user picks a screen.
inline constexpr int PORTAL_CALL_TIMEOUT_MS = 10000;
inline constexpr int PORTAL_START_TIMEOUT_MS = 120000;
// How long `ScreenEncoder::stop` waits for the file to be finished before tearing down.
inline constexpr int ENCODER_STOP_TIMEOUT_MS = 10000;

// The screen as the portal hands it over.
struct ScreencastStream {
    int pipewire_fd = -1; // owned by the session; the encoder takes its own duplicate
    quint32 node_id = 0;
    QSize size; // empty when the portal did not say
};

// True when the session bus has the screencast portal and it answers within the call timeout.
bool screencast_portal_answers();

// One screencast session. Closed (and its PipeWire connection with it) when destroyed.
class ScreencastSession {
public:
    virtual ~ScreencastSession() = default;
    virtual const ScreencastStream& stream() const = 0;
    // The token that lets the next session skip the desktop's dialog; empty when none came.
    virtual QString restore_token() const = 0;
};

// Creates a session for one monitor with the cursor drawn in, offers the saved restore token,
// starts it and opens its PipeWire remote. `on_closed` runs on the main thread when the desktop
// closes the session by itself. Throws korvel::Error with the reason ("the screen sharing
// request was cancelled", ...) when any step is refused, fails or times out; nothing stays
// open then.
std::unique_ptr<ScreencastSession> open_screencast_session(const QString& restore_token,
                                                           std::function<void()> on_closed);

// The encoder for one recording: H.264 in the form encoded_picture gives, in an MP4 with its
// index first; with sound, ALSA's default input as AAC beside it.
class ScreenEncoder {
public:
    virtual ~ScreenEncoder() = default;
    // Ends the stream so the file is complete, waiting up to ENCODER_STOP_TIMEOUT_MS, then
    // tears down. Blocks. Safe to call twice.
    virtual void stop() = 0;
    // False once stopped or once the stream failed.
    virtual bool is_running() const = 0;
    // Whether the stream delivered any picture; a file without one is no recording.
    virtual bool had_pictures() const = 0;
};

// What the encoder reports, each on the main thread. `failed`: the screen stream failed during
// the recording (the file is still finished by stop). `sound_lost`: the sound input cannot be
// opened or failed, with the reason; the recording goes on without sound. Called at most once,
// during start_screen_encoder when the input fails there.
struct EncoderReports {
    std::function<void(const QString&)> failed;
    std::function<void(const QString&)> sound_lost;
};

// Starts encoding `stream` into `output_path`, with ALSA's default input when `with_sound`.
// Throws korvel::Error when the encoder cannot start; a sound input that cannot start costs
// only the sound.
std::unique_ptr<ScreenEncoder> start_screen_encoder(const ScreencastStream& stream,
                                                    const QString& output_path, bool with_sound,
                                                    bool native, EncoderReports reports);

// Loads the encoder's libraries and plugin list (with the sound's when `with_sound`) on a
// thread of its own, so the first recording does not wait for it. Returns at once; later calls
// do nothing.
void warm_up_screen_encoder(bool with_sound);

// The output height for a screen of `size` scaled to `width`: the aspect kept, rounded to an
// even number (the encoder needs one); 0 when the size is unknown.
int scaled_even_height(QSize size, int width);

// The picture the encoder writes for a screen of `size`: RECORDING_WIDTH wide at RECORDING_FPS,
// or with `native` the screen's own size less an odd row or column, at NATIVE_RECORDING_FPS. A
// side the portal did not give is 0, left to the stream.
struct EncodedPicture {
    QSize size;
    int fps = 0;
};
EncodedPicture encoded_picture(QSize screen, bool native);

} // namespace korvel
