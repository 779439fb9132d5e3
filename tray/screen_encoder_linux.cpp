// The Wayland recording's encoder: a GStreamer pipeline in this process, PipeWire stream in,
// MP4 file out.
#include "core/errors.h"
#include "tray/config.h"
#include "tray/log.h"
#include "tray/screencast.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <gst/gst.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace korvel {

namespace {

// A healthy stream delivers a picture at least every 1000 / RECORDING_FPS ms.
constexpr int STREAM_CHECK_INTERVAL_MS = 250;
constexpr qint64 STREAM_SILENCE_MS = 3000; // generous: a loaded machine may stall a while
constexpr qint64 STREAM_FIRST_PICTURE_MS = 10000;

// The plugin scan takes about a second with a fresh home: done once, off the main thread.
std::once_flag g_gst_once;
QString g_gst_error;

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
                                 "x264enc", "mp4mux", "filesink"}) {
            GstElementFactory* factory = gst_element_factory_find(name);
            if (!factory) {
                g_gst_error = QStringLiteral("the GStreamer element %1 is missing")
                                  .arg(QString::fromLatin1(name));
                return;
            }
            gst_object_unref(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
            gst_object_unref(factory);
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
        throw Error(QStringLiteral("the GStreamer element %1 is missing")
                        .arg(QString::fromLatin1(factory)));
    return element;
}

class GstScreenEncoder : public ScreenEncoder {
public:
    GstScreenEncoder(const ScreencastStream& stream, const QString& output_path,
                     std::function<void(const QString&)> on_failed)
        : _output_path(output_path), _on_failed(std::move(on_failed)) {
        _build(stream);
        gst_bus_set_sync_handler(_bus, &GstScreenEncoder::_on_message, this, nullptr);
        _started_ms = now_ms();
        if (gst_element_set_state(_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            const QString why = _pop_error().value_or(QStringLiteral("it did not start"));
            _tear_down();
            throw Error(QStringLiteral("Cannot start the screen encoder: ") + why);
        }
        _running = true;
        // The source repeats the last picture while the screen is still, so silence means the
        // stream itself stopped (the desktop ended the cast, or it never began).
        QObject::connect(&_watchdog, &QTimer::timeout, &_watchdog, [this] { _check_stream(); });
        _watchdog.start(STREAM_CHECK_INTERVAL_MS);
        qCInfo(lcCapture, "Screen encoder started: PipeWire node %u", stream.node_id);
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
        GstPad* pad = gst_element_get_static_pad(_first, "sink");
        gst_pad_send_event(pad, gst_event_new_eos());
        gst_object_unref(pad);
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

    void _check_stream() {
        if (!_running)
            return;
        const qint64 last = _last_picture_ms.load();
        const qint64 now = now_ms();
        if (last == 0 && now - _started_ms > STREAM_FIRST_PICTURE_MS)
            _fail(QStringLiteral("the screen stream sent no picture"));
        else if (last != 0 && now - last > STREAM_SILENCE_MS)
            _fail(QStringLiteral("the screen stream stopped"));
    }

    // Main thread.
    void _fail(const QString& why) {
        if (!_running.exchange(false))
            return;
        qCWarning(lcCapture, "%s", qUtf8Printable(why));
        if (_on_failed)
            _on_failed(why);
    }

    static GstPadProbeReturn _on_picture(GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* self = static_cast<GstScreenEncoder*>(data);
        const qint64 now = now_ms();
        if (self->_last_picture_ms.exchange(now) == 0)
            qCInfo(lcCapture, "First picture %lld ms after the encoder started",
                   static_cast<long long>(now - self->_started_ms));
        return GST_PAD_PROBE_OK;
    }

    void _build(const ScreencastStream& stream) {
        init_gst();
        if (!g_gst_error.isEmpty())
            throw Error(QStringLiteral("Cannot start the screen encoder: ") + g_gst_error);
        _pipeline = gst_pipeline_new("dalvo-recording");
        _bus = gst_element_get_bus(_pipeline);
        try {
            GstElement* source = make("pipewiresrc");
            _first = make("videorate");
            GstElement* rate = _first;
            GstElement* scale = make("videoscale");
            GstElement* convert = make("videoconvert");
            GstElement* caps = make("capsfilter");
            GstElement* encoder = make("x264enc");
            GstElement* mux = make("mp4mux");
            GstElement* sink = make("filesink");
            gst_bin_add_many(GST_BIN(_pipeline), source, rate, scale, convert, caps, encoder, mux,
                             sink, nullptr);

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
                         "keepalive-time", 1000 / RECORDING_FPS, nullptr);

            GstCaps* target = gst_caps_new_simple(
                "video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
                RECORDING_WIDTH, "framerate", GST_TYPE_FRACTION, RECORDING_FPS, 1,
                "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
            if (const int height = scaled_even_height(stream.size, RECORDING_WIDTH); height > 0)
                gst_caps_set_simple(target, "height", G_TYPE_INT, height, nullptr);
            g_object_set(caps, "caps", target, nullptr);
            gst_caps_unref(target);

            // Constant quality at the ffmpeg recording's CRF, the fastest preset.
            gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
            gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
            g_object_set(encoder, "quantizer", guint(RECORDING_CRF), nullptr);

            // The muxer's scratch file holds screen content too: beside the recording, not in
            // a shared temporary folder.
            _scratch_path = _output_path + QStringLiteral(".index");
            const QByteArray out = QFile::encodeName(_output_path);
            const QByteArray scratch = QFile::encodeName(_scratch_path);
            g_object_set(mux, "faststart", TRUE, "faststart-file", scratch.constData(), nullptr);
            g_object_set(sink, "location", out.constData(), nullptr);

            // Scaled down before the colour conversion: a quarter of the pixels to convert.
            if (!gst_element_link_many(source, rate, scale, convert, caps, encoder, mux, sink,
                                       nullptr))
                throw Error(QStringLiteral("Cannot start the screen encoder: the elements do not "
                                           "fit together"));
        } catch (...) {
            _tear_down();
            throw;
        }
    }

    void _tear_down() {
        if (!_pipeline)
            return;
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        gst_bus_set_sync_handler(_bus, nullptr, nullptr, nullptr);
        gst_object_unref(_bus);
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
        _bus = nullptr;
        _running = false;
        if (!_scratch_path.isEmpty())
            QFile::remove(_scratch_path);
    }

    static QString _error_text(GstMessage* msg) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &error, &debug);
        QString text = QString::fromUtf8(error ? error->message : "unknown error");
        if (debug)
            qCDebug(lcCapture, "GStreamer error detail: %s", debug);
        g_clear_error(&error);
        g_free(debug);
        return text;
    }

    std::optional<QString> _pop_error() {
        GstMessage* msg = gst_bus_pop_filtered(_bus, GST_MESSAGE_ERROR);
        if (!msg)
            return std::nullopt;
        const QString text = _error_text(msg);
        gst_message_unref(msg);
        return text;
    }

    // On a streaming thread: a failure is reported to the main thread once. The message stays
    // on the bus for stop.
    static GstBusSyncReply _on_message(GstBus*, GstMessage* msg, gpointer data) {
        auto* self = static_cast<GstScreenEncoder*>(data);
        if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR || !self->_running.exchange(false))
            return GST_BUS_PASS;
        const QString why = _error_text(msg);
        qCWarning(lcCapture, "The screen stream failed: %s", qUtf8Printable(why));
        auto alive = self->_alive;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, alive, why] {
                if (*alive && self->_on_failed)
                    self->_on_failed(why);
            },
            Qt::QueuedConnection);
        return GST_BUS_PASS;
    }

    QString _output_path;
    QString _scratch_path;
    std::function<void(const QString&)> _on_failed;
    GstElement* _pipeline = nullptr;
    GstElement* _first = nullptr; // the element after the source
    GstBus* _bus = nullptr;
    std::atomic<bool> _running{false};
    std::atomic<qint64> _last_picture_ms{0}; // monotonic; 0 until the first picture
    std::atomic<qint64> _started_ms{0};
    QTimer _watchdog;
    // Read on the main thread only, by reports queued before destruction.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace

std::unique_ptr<ScreenEncoder> start_screen_encoder(const ScreencastStream& stream,
                                                    const QString& output_path,
                                                    std::function<void(const QString&)> on_failed) {
    return std::make_unique<GstScreenEncoder>(stream, output_path, std::move(on_failed));
}

void warm_up_screen_encoder() {
    std::call_once(g_warm_up_once, [] { g_warm_up.thread = std::thread(init_gst); });
}

} // namespace korvel
