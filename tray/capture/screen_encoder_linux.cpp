// The Wayland recording's encoder: a GStreamer pipeline in this process, PipeWire stream (and
// ALSA's default input) in, MP4 file out.
#include "core/errors.h"
#include "core/file.h"
#include "tray/capture/screencast.h"
#include "tray/config.h"
#include "tray/log.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel {

namespace {

// A healthy stream delivers a picture at least every 1000 / fps ms.
constexpr int STREAM_CHECK_INTERVAL_MS = 250;
constexpr qint64 STREAM_SILENCE_MS = 3000; // generous: a loaded machine may stall a while
constexpr qint64 STREAM_FIRST_PICTURE_MS = 10000;

// The same input as ffmpeg's on X11.
constexpr const char* SOUND_DEVICE = "default";
constexpr int SOUND_RATE = 48000; // ffmpeg's rate for that input
// Each stream waits in its queue for the other at the muxer: x264 holds a few pictures back,
// and the sound may come late.
constexpr guint64 MUX_QUEUE_NS = 3 * GST_SECOND;
constexpr int SOUND_CLOSE_TIMEOUT_MS = 500;

// The plugin scan takes about a second with a fresh home: done once, off the main thread.
std::once_flag g_gst_once;
QString g_gst_error;
QString g_gst_sound_error; // a missing sound element costs only the sound

QString missing_element(const char* name) {
    return QStringLiteral("the GStreamer element %1 is missing").arg(QString::fromLatin1(name));
}

bool load_element(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory)
        return false;
    gst_object_unref(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    return true;
}

void init_gst() {
    std::call_once(g_gst_once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            g_gst_error = QString::fromUtf8(error ? error->message : "unknown error");
            g_clear_error(&error);
            return;
        }
        // Loads every plugin the recording needs, so a missing package shows at start-up.
        for (const char* name : {"pipewiresrc", "videoconvert", "videorate", "videoscale",
                                 "x264enc", "queue", "mp4mux", "filesink"}) {
            if (!load_element(name)) {
                g_gst_error = missing_element(name);
                return;
            }
        }
    });
}

// The sound's elements load only for a recording with sound: the AAC encoder brings all of
// libav with it, about 45 MB of memory that a recording without sound need not pay.
std::once_flag g_gst_sound_once;

void init_gst_sound() {
    init_gst();
    std::call_once(g_gst_sound_once, [] {
        if (!g_gst_error.isEmpty())
            return;
        for (const char* name :
             {"alsasrc", "audioconvert", "audioresample", "capsfilter", "avenc_aac"}) {
            if (!load_element(name)) {
                g_gst_sound_error = missing_element(name);
                qCWarning(lcCapture, "Wayland recordings will have no sound: %s",
                          qUtf8Printable(g_gst_sound_error));
                return;
            }
        }
    });
}

struct WarmUp {
    std::thread thread;
    ~WarmUp() {
        if (thread.joinable())
            thread.join();
    }
};
WarmUp g_warm_up;
std::once_flag g_warm_up_once;

GstElement* make(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element)
        throw Error(missing_element(factory));
    return element;
}

// A queue that holds up to `ns` of media and never drops any.
GstElement* make_queue(guint64 ns) {
    GstElement* queue = make("queue");
    g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", ns, nullptr);
    return queue;
}

// Stops a sound branch that has left the pipeline, then frees it. Its source may hang in a read
// that never returns (a sound server that went away); after a short wait the branch is left to
// a thread of its own, so finishing the recording never waits on it.
void retire_sound(GstElement* sound) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    std::thread([sound, done] {
        gst_element_set_state(sound, GST_STATE_NULL);
        gst_object_unref(sound);
        done->set_value();
    }).detach();
    if (stopped.wait_for(std::chrono::milliseconds(SOUND_CLOSE_TIMEOUT_MS)) !=
        std::future_status::ready)
        qCWarning(lcCapture, "The sound input did not close within %d ms; it is left behind",
                  SOUND_CLOSE_TIMEOUT_MS);
}

class GstScreenEncoder : public ScreenEncoder {
public:
    GstScreenEncoder(const ScreencastStream& stream, const QString& output_path, bool with_sound,
                     EncodedPicture picture, EncoderReports reports)
        : _output_path(output_path), _picture(picture), _reports(std::move(reports)) {
        if (with_sound)
            init_gst_sound();
        else
            init_gst();
        if (!g_gst_error.isEmpty())
            throw Error(QStringLiteral("Cannot start the screen encoder: ") + g_gst_error);
        if (with_sound && !g_gst_sound_error.isEmpty()) {
            _report_sound_lost(g_gst_sound_error);
            with_sound = false;
        }
        if (!_play(stream, with_sound)) {
            // The sound input could not be opened: the screen alone, from a fresh pipeline.
            _report_sound_lost(_sound_error);
            _play(stream, false);
        }
        _running = true;
        // The source repeats the last picture while the screen is still, so silence means the
        // stream itself stopped (the desktop ended the cast, or it never began). The sound
        // input runs on without pauses, so its silence means the input stopped.
        QObject::connect(&_watchdog, &QTimer::timeout, &_watchdog, [this] { _check_stream(); });
        _watchdog.start(STREAM_CHECK_INTERVAL_MS);
        qCInfo(lcCapture, "Screen encoder started: PipeWire node %u%s", stream.node_id,
               _sound_bin ? ", with sound from ALSA \"default\"" : "");
    }

    ~GstScreenEncoder() override {
        stop();
        *_alive = false;
    }

    void stop() override {
        _watchdog.stop();
        if (!_pipeline)
            return;
        _running = false;
        // The end of the stream enters after the source: a still screen makes the source send
        // nothing, and a closed session leaves it stuck, but the encoder and the muxer must
        // see the end to write the file's index.
        _send_eos(_first);
        _end_sound();
        GstMessage* msg =
            gst_bus_timed_pop_filtered(_bus, GstClockTime(ENCODER_STOP_TIMEOUT_MS) * GST_MSECOND,
                                       GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (!msg) {
            qCWarning(lcCapture, "The screen encoder did not finish the file in %d s, stopping it",
                      ENCODER_STOP_TIMEOUT_MS / 1000);
        } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            qCWarning(lcCapture, "The screen encoder failed while finishing the file: %s",
                      qUtf8Printable(_error_text(msg)));
        } else {
            qCInfo(lcCapture, "Screen encoder finished the file");
        }
        if (msg)
            gst_message_unref(msg);
        _tear_down();
    }

    bool is_running() const override { return _running; }
    bool had_pictures() const override { return _last_picture_ms.load() != 0; }

private:
    static qint64 now_ms() { return g_get_monotonic_time() / 1000; }

    static void _send_eos(GstElement* element) {
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        gst_pad_send_event(pad, gst_event_new_eos());
        gst_object_unref(pad);
    }

    // Builds the pipeline and starts it. False when only the sound input failed to open (the
    // reason in _sound_error, the pipeline torn down); throws on any other failure.
    bool _play(const ScreencastStream& stream, bool with_sound) {
        _build(stream, with_sound);
        gst_bus_set_sync_handler(_bus, &GstScreenEncoder::_on_message, this, nullptr);
        _started_ms = now_ms();
        if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
            return true;
        GstMessage* msg = gst_bus_pop_filtered(_bus, GST_MESSAGE_ERROR);
        const bool sound = msg && _from_sound(msg);
        const QString why = msg ? _error_text(msg) : QStringLiteral("it did not start");
        if (msg)
            gst_message_unref(msg);
        _tear_down();
        if (!sound) {
            QFile::remove(_output_path); // made by _build, empty: not a kept recording
            throw Error(QStringLiteral("Cannot start the screen encoder: ") + why);
        }
        _sound_error = why;
        return false;
    }

    bool _from_sound(GstMessage* msg) const {
        return _sound_bin &&
               (GST_MESSAGE_SRC(msg) == GST_OBJECT(_sound_bin) ||
                gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg), GST_OBJECT(_sound_bin)));
    }

    void _check_stream() {
        if (!_running)
            return;
        const qint64 last = _last_picture_ms.load();
        const qint64 now = now_ms();
        if (last == 0 && now - _started_ms > STREAM_FIRST_PICTURE_MS)
            _fail(QStringLiteral("the screen stream sent no picture"));
        else if (last != 0 && now - last > STREAM_SILENCE_MS)
            _fail(QStringLiteral("the screen stream stopped"));
        if (!_sound_bin || _sound_lost)
            return;
        const qint64 heard = _last_sound_ms.load();
        if (heard == 0 && now - _started_ms > STREAM_FIRST_PICTURE_MS)
            _lose_sound(QStringLiteral("the sound input sent nothing"));
        else if (heard != 0 && now - heard > STREAM_SILENCE_MS)
            _lose_sound(QStringLiteral("the sound input stopped"));
    }

    // Main thread. The sound branch ends here so the muxer, which waits for the end of every
    // stream, can still finish the file; the picture goes on.
    void _lose_sound(const QString& why) {
        if (_sound_lost.exchange(true))
            return;
        _end_sound();
        _report_sound_lost(why);
    }

    // The end of the sound enters after its source, which may be stuck in a read that never
    // returns (a sound server that went away).
    void _end_sound() {
        if (_sound_first)
            _send_eos(_sound_first);
    }

    void _report_sound_lost(const QString& why) {
        if (_reports.sound_lost)
            _reports.sound_lost(why);
    }

    // Main thread.
    void _fail(const QString& why) {
        if (!_running.exchange(false))
            return;
        qCWarning(lcCapture, "%s", qUtf8Printable(why));
        if (_reports.failed)
            _reports.failed(why);
    }

    // Each picture is stamped with the pipeline clock's time of its arrival: the source's own
    // stamps come from the desktop's clock, which the sound knows nothing of.
    static GstPadProbeReturn _on_picture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<GstScreenEncoder*>(data);
        if (const std::optional<GstClockTime> now = running_time(GST_PAD_PARENT(pad))) {
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            GST_BUFFER_PTS(buffer) = *now;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
        }
        const qint64 now = now_ms();
        if (self->_last_picture_ms.exchange(now) == 0)
            qCInfo(lcCapture, "First picture %lld ms after the encoder started",
                   static_cast<long long>(now - self->_started_ms));
        return GST_PAD_PROBE_OK;
    }

    // The pipeline clock's time now, or nothing before the pipeline has a clock.
    static std::optional<GstClockTime> running_time(GstElement* element) {
        GstClock* clock = gst_element_get_clock(element);
        if (!clock)
            return std::nullopt;
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        return now - gst_element_get_base_time(element);
    }

    // The source counts time in samples from its first one, which may come a while after the
    // start (a sound server takes up to seconds to deliver). The first buffer is placed at the
    // pipeline clock's time of its arrival less its own length, and the rest follow it sample
    // by sample, so the sound lines up with the pictures and has no gaps from jitter.
    static GstPadProbeReturn _on_sound(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<GstScreenEncoder*>(data);
        self->_last_sound_ms = now_ms();
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        if (!GST_CLOCK_TIME_IS_VALID(pts))
            return GST_PAD_PROBE_OK;
        if (!self->_sound_anchored) {
            const std::optional<GstClockTime> now = running_time(GST_PAD_PARENT(pad));
            if (!now)
                return GST_PAD_PROBE_OK;
            const GstClockTime length =
                GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
            const GstClockTime start = *now > length ? *now - length : 0;
            self->_sound_offset = GstClockTimeDiff(start) - GstClockTimeDiff(pts);
            self->_sound_anchored = true;
        }
        const GstClockTimeDiff shifted = GstClockTimeDiff(pts) + self->_sound_offset;
        GST_BUFFER_PTS(buffer) = shifted > 0 ? GstClockTime(shifted) : 0;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        return GST_PAD_PROBE_OK;
    }

    void _build(const ScreencastStream& stream, bool with_sound) {
        _pipeline = gst_pipeline_new("dalvo-recording");
        _bus = gst_element_get_bus(_pipeline);
        // Both streams are stamped from the system's clock. A sound card's clock would stop
        // with the card, and the picture's time with it.
        GstClock* clock = gst_system_clock_obtain();
        gst_pipeline_use_clock(GST_PIPELINE(_pipeline), clock);
        gst_object_unref(clock);
        try {
            GstElement* source = make("pipewiresrc");
            _first = make("videorate");
            GstElement* rate = _first;
            GstElement* scale = make("videoscale");
            GstElement* convert = make("videoconvert");
            GstElement* caps = make("capsfilter");
            GstElement* encoder = make("x264enc");
            GstElement* queue = make_queue(MUX_QUEUE_NS);
            GstElement* mux = make("mp4mux");
            GstElement* sink = make("filesink");
            gst_bin_add_many(GST_BIN(_pipeline), source, rate, scale, convert, caps, encoder, queue,
                             mux, sink, nullptr);

            // The source connects through its own duplicate of the descriptor; the session
            // keeps the original open until after the encoder has stopped.
            const int fd = stream.pipewire_fd;
            const QByteArray node = QByteArray::number(stream.node_id);
            // A still screen sends no frames: the last one is sent again, so the recording
            // runs on at the full rate and lasts as long as the session did.
            GstPad* pictures = gst_element_get_static_pad(source, "src");
            gst_pad_add_probe(pictures, GST_PAD_PROBE_TYPE_BUFFER, &GstScreenEncoder::_on_picture,
                              this, nullptr);
            gst_object_unref(pictures);
            g_object_set(source, "fd", fd, "path", node.constData(), "do-timestamp", TRUE,
                         "keepalive-time", 1000 / _picture.fps, nullptr);

            GstCaps* target = gst_caps_new_simple(
                "video/x-raw", "format", G_TYPE_STRING, "I420", "framerate", GST_TYPE_FRACTION,
                _picture.fps, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
            if (_picture.size.width() > 0)
                gst_caps_set_simple(target, "width", G_TYPE_INT, _picture.size.width(), nullptr);
            if (_picture.size.height() > 0)
                gst_caps_set_simple(target, "height", G_TYPE_INT, _picture.size.height(), nullptr);
            g_object_set(caps, "caps", target, nullptr);
            gst_caps_unref(target);

            // Constant quality at the ffmpeg recording's CRF, the fastest preset.
            gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
            gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
            g_object_set(encoder, "quantizer", guint(RECORDING_CRF), nullptr);

            // The muxer's scratch file holds screen content too: beside the recording, not in
            // a shared temporary folder.
            _scratch_path = _output_path + QStringLiteral(".index");
            // Both are opened by name later, which keeps the mode they are created with here:
            // the user's screen is readable by the user alone.
            create_private_file(_output_path.toStdU16String());
            _created_output = true;
            create_private_file(_scratch_path.toStdU16String());
            const QByteArray out = QFile::encodeName(_output_path);
            const QByteArray scratch = QFile::encodeName(_scratch_path);
            g_object_set(mux, "faststart", TRUE, "faststart-file", scratch.constData(), nullptr);
            g_object_set(sink, "location", out.constData(), nullptr);

            // Scaled down before the colour conversion: a quarter of the pixels to convert (at
            // the native size it only drops an odd row or column).
            if (!gst_element_link_many(source, rate, scale, convert, caps, encoder, queue, mux,
                                       sink, nullptr))
                throw Error(QStringLiteral("Cannot start the screen encoder: the elements do not "
                                           "fit together"));
            if (with_sound)
                _build_sound(mux);
        } catch (...) {
            _tear_down();
            // A start that failed leaves no file to be found as a kept recording.
            if (_created_output)
                QFile::remove(_output_path);
            throw;
        }
    }

    // ALSA's default input → AAC at ffmpeg's rate, in a bin of its own so its failures can be
    // told from the picture's.
    void _build_sound(GstElement* mux) {
        GstElement* bin = gst_bin_new("sound");
        gst_bin_add(GST_BIN(_pipeline), bin);
        _sound_bin = bin;
        GstElement* source = make("alsasrc");
        GstElement* convert = make("audioconvert");
        GstElement* resample = make("audioresample");
        GstElement* caps = make("capsfilter");
        GstElement* encoder = make("avenc_aac");
        GstElement* queue = make_queue(MUX_QUEUE_NS);
        gst_bin_add_many(GST_BIN(bin), source, convert, resample, caps, encoder, queue, nullptr);
        _sound_first = convert;
        // Its own stamps are replaced (_on_sound): no adjusting to the clock in between, which
        // skips sound when the first samples come late.
        gst_util_set_object_arg(G_OBJECT(source), "slave-method", "none");
        g_object_set(source, "device", SOUND_DEVICE, nullptr);
        GstCaps* rate = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, SOUND_RATE, nullptr);
        g_object_set(caps, "caps", rate, nullptr);
        gst_caps_unref(rate);
        GstPad* sound = gst_element_get_static_pad(source, "src");
        gst_pad_add_probe(sound, GST_PAD_PROBE_TYPE_BUFFER, &GstScreenEncoder::_on_sound, this,
                          nullptr);
        gst_object_unref(sound);
        GstPad* out = gst_element_get_static_pad(queue, "src");
        gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
        gst_object_unref(out);
        if (!gst_element_link_many(source, convert, resample, caps, encoder, queue, nullptr) ||
            !gst_element_link(bin, mux))
            throw Error(QStringLiteral("Cannot start the screen encoder: the sound elements do "
                                       "not fit together"));
    }

    void _tear_down() {
        if (!_pipeline)
            return;
        if (_sound_bin) {
            GstElement* sound = GST_ELEMENT(gst_object_ref(_sound_bin));
            gst_bin_remove(GST_BIN(_pipeline), sound);
            retire_sound(sound);
        }
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_bus_set_sync_handler(_bus, nullptr, nullptr, nullptr);
        gst_object_unref(_bus);
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
        _bus = nullptr;
        _sound_bin = nullptr;
        _sound_first = nullptr;
        _last_sound_ms = 0;
        _sound_anchored = false;
        _running = false;
        if (!_scratch_path.isEmpty())
            QFile::remove(_scratch_path);
    }

    // The error's text, and the last line of its detail in brackets when it has one: that line
    // names the cause ("Recording open error on device 'default': Connection refused").
    static QString _error_text(GstMessage* msg) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &error, &debug);
        QString text = QString::fromUtf8(error ? error->message : "unknown error");
        if (debug) {
            qCDebug(lcCapture, "GStreamer error detail: %s", debug);
            const QString cause =
                QString::fromUtf8(debug).trimmed().section(QLatin1Char('\n'), -1).trimmed();
            if (!cause.isEmpty() && !cause.endsWith(QLatin1Char(':')))
                text += QStringLiteral(" (") + cause + QLatin1Char(')');
        }
        g_clear_error(&error);
        g_free(debug);
        return text;
    }

    // On a streaming thread: a failure is reported to the main thread once. The picture's
    // failure stays on the bus for stop; the sound's is dropped, since the recording goes on
    // and stop must still wait for the file.
    static GstBusSyncReply _on_message(GstBus*, GstMessage* msg, gpointer data) {
        auto* self = static_cast<GstScreenEncoder*>(data);
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR || !self->_running)
            return GST_BUS_PASS;
        auto alive = self->_alive;
        const QString why = _error_text(msg);
        if (self->_from_sound(msg)) {
            qCWarning(lcCapture, "The sound input failed: %s", qUtf8Printable(why));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, alive, why] {
                    if (*alive && self->_running)
                        self->_lose_sound(why);
                },
                Qt::QueuedConnection);
            return GST_BUS_DROP;
        }
        if (!self->_running.exchange(false))
            return GST_BUS_PASS;
        qCWarning(lcCapture, "The screen stream failed: %s", qUtf8Printable(why));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, alive, why] {
                if (*alive && self->_reports.failed)
                    self->_reports.failed(why);
            },
            Qt::QueuedConnection);
        return GST_BUS_PASS;
    }

    QString _output_path;
    EncodedPicture _picture;
    QString _scratch_path;
    bool _created_output = false; // the recording file exists because _build made it
    EncoderReports _reports;
    GstElement* _pipeline = nullptr;
    GstElement* _first = nullptr; // the element after the source
    GstElement* _sound_bin = nullptr;
    GstElement* _sound_first = nullptr; // the element after the sound's source
    QString _sound_error;               // why the sound input did not open
    GstBus* _bus = nullptr;
    std::atomic<bool> _running{false};
    std::atomic<bool> _sound_lost{false};
    std::atomic<qint64> _last_picture_ms{0}; // monotonic; 0 until the first picture
    std::atomic<qint64> _last_sound_ms{0};
    // The sound's streaming thread only.
    bool _sound_anchored = false;
    GstClockTimeDiff _sound_offset = 0;
    std::atomic<qint64> _started_ms{0};
    QTimer _watchdog;
    // Read on the main thread only, by reports queued before destruction.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace

std::unique_ptr<ScreenEncoder> start_screen_encoder(const ScreencastStream& stream,
                                                    const QString& output_path, bool with_sound,
                                                    bool native, EncoderReports reports) {
    return std::make_unique<GstScreenEncoder>(
        stream, output_path, with_sound, encoded_picture(stream.size, native), std::move(reports));
}

void warm_up_screen_encoder(bool with_sound) {
    std::call_once(g_warm_up_once, [with_sound] {
        g_warm_up.thread = std::thread(with_sound ? init_gst_sound : init_gst);
    });
}

} // namespace korvel
