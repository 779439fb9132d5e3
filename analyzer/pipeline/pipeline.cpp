/*
 * Turns one recording into a diagnosis record. Decoding feeds a frame selector through a callback,
 * the tray's pills are painted out of the kept frames, and two threads then read the planned text
 * blocks, drawing on one shared job counter while the helper also transcribes the sound. What the
 * helper writes is read only after the join, so no lock is needed. The joined reading becomes the
 * record, the measurements are added to it, and masking runs once those are in place.
 */
#include "analyzer/pipeline/pipeline.h"

#include "analyzer/pipeline/budget.h"
#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/media.h"
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/own_overlays.h"
#include "analyzer/pipeline/record.h"
#include "analyzer/pipeline/screen_reader.h"
#include "analyzer/pipeline/speech.h"
#include "analyzer/pipeline/token_vote.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>

namespace korvel::analyzer {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the calling thread: the two threads' shares show what an idle machine's wall
// time would be, whatever else runs on this one.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Rounds half up to whole milliseconds for values from zero up: 1.23456 becomes 1235.06, is
// truncated to 1235 and gives 1.235.
double round_ms(double seconds) {
    return static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000;
}

} // namespace

struct Pipeline::Impl {
    PipelineOptions options;
    std::optional<OcrReader> ocr;
    std::optional<OcrReader> ocr_helper; // the second thread's engine
    std::optional<SpeechRecognizer> speech;
    std::vector<std::string> screen_lines;
};

Pipeline::Pipeline(const PipelineOptions& options) : _impl(std::make_unique<Impl>()) {
    _impl->options = options;
    _impl->ocr.emplace(options.tessdata_dir);
    _impl->ocr_helper.emplace(options.tessdata_dir);
    if (options.speech)
        _impl->speech.emplace(options.speech_model_dir);
}
// Defined here because unique_ptr can destroy Impl only where the type is complete.
Pipeline::~Pipeline() = default;

// The reference points into the pipeline's own state, so the next analysis that gets as far as its
// screen lines changes what it shows.
const std::vector<std::string>& Pipeline::last_screen_lines() const {
    return _impl->screen_lines;
}

nlohmann::ordered_json Pipeline::analyze(const AnalysisRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    // The same budget goes to decoding, transcription and both readers, so a cancel by the caller
    // reaches each of these stages.
    Budget own_budget;
    Budget& budget = request.budget ? *request.budget : own_budget;
    MediaLimits limits;
    // Without a recogniser the sound track would have no reader, so the decoder is told not to
    // deliver it.
    limits.audio = _impl->speech.has_value();
    FrameSelector selector;
    MediaInfo info = decode_media(request.video_path, limits, budget,
                                  [&](const FrameView& frame) { selector.feed(frame); });
    std::vector<KeptFrame> frames = selector.finish();
    // The tray's own pills stand on the recorded screen; they are not the user's content.
    erase_own_overlays(frames);
    const double decode_seconds = seconds_since(start);
    const double decode_cpu = thread_cpu_seconds() - cpu_start;

    // Two threads: the second transcribes the sound track, then joins this one reading the
    // screen's blocks, each with its own OCR engine; the lines are followed across frames once
    // every block is read.
    ScreenPlan plan = plan_screen(frames);
    std::atomic<std::size_t> next_job{0};
    std::string transcript;
    double speech_seconds = 0;
    double speech_cpu = 0;
    double helper_ocr_cpu = 0;
    std::exception_ptr helper_error;
    const bool transcribe = _impl->speech && info.has_audio;
    const auto ocr_start = std::chrono::steady_clock::now();
    std::thread helper([&] {
        try {
            if (transcribe) {
                const auto t0 = std::chrono::steady_clock::now();
                // Thread CPU clocks compare only within one thread, so the helper takes its own
                // start values.
                const double c0 = thread_cpu_seconds();
                transcript = _impl->speech->transcribe(info.audio_16k, &budget);
                speech_seconds = seconds_since(t0);
                speech_cpu = thread_cpu_seconds() - c0;
            }
            const double c1 = thread_cpu_seconds();
            read_jobs(*_impl->ocr_helper, frames, plan, next_job, &budget);
            helper_ocr_cpu = thread_cpu_seconds() - c1;
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is carried
            // over to the calling thread.
            helper_error = std::current_exception();
        }
    });
    const double ocr_cpu_start = thread_cpu_seconds();
    std::exception_ptr main_error;
    try {
        // Caught rather than let through: unwinding past a thread that is still joinable would
        // call std::terminate.
        read_jobs(*_impl->ocr, frames, plan, next_job, &budget);
    } catch (...) {
        main_error = std::current_exception();
        next_job = plan.jobs.size(); // the helper stops at its next block
    }
    const double main_ocr_cpu = thread_cpu_seconds() - ocr_cpu_start;
    // The helper holds references to this function's locals, so it must end before anything is
    // rethrown or its results are read.
    helper.join();
    // When both threads failed, this thread's error is the one reported.
    if (main_error)
        std::rethrow_exception(main_error);
    if (helper_error)
        std::rethrow_exception(helper_error);
    ScreenReading screen = assemble_screen(plan, frames);
    settle_tokens(screen); // the lines kept below show the settled forms too
    const double ocr_seconds = seconds_since(ocr_start);
    const double ocr_cpu = main_ocr_cpu + helper_ocr_cpu;

    // Reached only when both readers succeeded; an analysis that fails earlier leaves the previous
    // lines in place.
    _impl->screen_lines.clear();
    for (const ScreenLine& line : screen.lines)
        _impl->screen_lines.push_back(line.text);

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
    // The stages overlap and do not add up to the total: ocr_seconds is the wall time of the whole
    // two-thread stage with assembly and settling, so it also spans the transcription.
    record["timings"] = {{"decode_seconds", round_ms(decode_seconds)},
                         {"ocr_seconds", round_ms(ocr_seconds)},
                         {"speech_seconds", round_ms(speech_seconds)},
                         {"total_seconds", round_ms(seconds_since(start))},
                         {"decode_cpu_seconds", round_ms(decode_cpu)},
                         {"ocr_cpu_seconds", round_ms(ocr_cpu)},
                         {"speech_cpu_seconds", round_ms(speech_cpu)},
                         {"first_thread_cpu_seconds", round_ms(main_ocr_cpu)},
                         {"second_thread_cpu_seconds", round_ms(speech_cpu + helper_ocr_cpu)}};
    // Last, over the whole record: the answer and the history both get the masked form.
    const std::size_t masked = mask_record_secrets(record);
    record["secrets_masked"] = masked;
    return record;
}

} // namespace korvel::analyzer
