#include "analyzer/pipeline/pipeline.h"

#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/media.h"
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/record.h"
#include "analyzer/pipeline/screen_reader.h"
#include "analyzer/pipeline/speech.h"

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

namespace korvel::analyzer {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double round_ms(double seconds) {
    return static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000;
}

} // namespace

struct Pipeline::Impl {
    PipelineOptions options;
    std::optional<OcrReader> ocr;
    std::optional<SpeechRecognizer> speech;
};

Pipeline::Pipeline(const PipelineOptions& options) : _impl(std::make_unique<Impl>()) {
    _impl->options = options;
    _impl->ocr.emplace(options.tessdata_dir);
    if (options.speech)
        _impl->speech.emplace(options.speech_model_dir);
}
Pipeline::~Pipeline() = default;

nlohmann::ordered_json Pipeline::analyze(const AnalysisRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    MediaLimits limits;
    limits.audio = _impl->speech.has_value();
    FrameSelector selector;
    MediaInfo info = decode_media(request.video_path, limits,
                                  [&](const FrameView& frame) { selector.feed(frame); });
    std::vector<KeptFrame> frames = selector.finish();
    const double decode_seconds = seconds_since(start);

    // Speech on its own thread while this one reads the screen: the two take similar time.
    std::string transcript;
    double speech_seconds = 0;
    std::exception_ptr speech_error;
    std::thread speech_thread;
    if (_impl->speech && info.has_audio) {
        speech_thread = std::thread([&] {
            const auto t0 = std::chrono::steady_clock::now();
            try {
                transcript = _impl->speech->transcribe(info.audio_16k);
            } catch (...) {
                speech_error = std::current_exception();
            }
            speech_seconds = seconds_since(t0);
        });
    }
    const auto ocr_start = std::chrono::steady_clock::now();
    ScreenReading screen;
    try {
        screen = read_screen(*_impl->ocr, frames);
    } catch (...) {
        if (speech_thread.joinable())
            speech_thread.join();
        throw;
    }
    const double ocr_seconds = seconds_since(ocr_start);
    if (speech_thread.joinable())
        speech_thread.join();
    if (speech_error)
        std::rethrow_exception(speech_error);

    RecordInput input;
    input.duration = info.duration;
    input.has_audio = info.has_audio;
    input.transcript = transcript;
    input.description = request.description;
    input.narration = request.narration;
    nlohmann::ordered_json record = compose_record(screen, input);

    record["analyzer_version"] = KORVEL_ANALYZER_VERSION;
    record["duration_seconds"] = round_ms(info.duration);
    record["frames_decoded"] = info.frames_decoded;
    record["frames_used"] = frames.size();
    record["blocks_read"] = screen.blocks_read;
    record["blocks_reused"] = screen.blocks_reused;
    record["timings"] = {{"decode_seconds", round_ms(decode_seconds)},
                         {"ocr_seconds", round_ms(ocr_seconds)},
                         {"speech_seconds", round_ms(speech_seconds)},
                         {"total_seconds", round_ms(seconds_since(start))}};
    return record;
}

} // namespace korvel::analyzer
