#pragma once
// What one analysis may spend, whatever the upload holds. The tray's recordings (60 s at most:
// 960 px at 30 fps, 1800 frames and 0.9 Gpx; or the monitor's own size at 10 fps, 600 frames,
// 2.2 Gpx at 2560x1440) stay far inside every bound here.

#include "analyzer/pipeline/pipeline.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace korvel::analyzer {

// Streams a file may declare; every one of them is parsed, even when only two are used.
inline constexpr int MAX_STREAMS = 16;
// What the demuxer may read, and how much of the media's time, to learn the streams' formats
// before decoding starts (the library's own defaults, named here so they stay bounded).
inline constexpr std::int64_t PROBE_BYTES = 5'000'000;
inline constexpr std::int64_t PROBE_MICROSECONDS = 5'000'000;
// A picture's area: 4096x4096, room for a 5K monitor (5120x2880). Also the decoders' own
// bound, so a size found only in the pictures is refused before it is allocated.
inline constexpr long MAX_PICTURE_PIXELS = 4096L * 4096;
// Decoded pictures held at once by the video decoder (the picture being decoded, those kept as
// references, the one handed over): a stream asking for more is refused. A tray recording holds
// a few pictures of at most 5.5 MB (2560x1440); the decoder's own tables for each picture come
// on top (bench/media_bombs: 16 references at 5120x2880 peak at 542 MB with 256 MB here).
inline constexpr std::int64_t MAX_PICTURE_BYTES = 192LL * 1024 * 1024;
// Decoded pixels and frames of one analysis (source size, before scaling to analysis size):
// decoding costs about 5 ns a pixel, so the pixel budget is some 40 s of one core.
inline constexpr std::int64_t MAX_DECODED_PIXELS = 8'000'000'000;
inline constexpr std::int64_t MAX_DECODED_FRAMES = 18'000; // 600 s at 30 fps
// Wall time of one analysis, from its start to its record: the tray gives up after 60 s.
inline constexpr std::chrono::seconds ANALYSIS_TIME{120};

// Media over one of the bounds above: the caller answers 422 naming it.
class OverBudget : public BadInput {
public:
    using BadInput::BadInput;
};

// The analysis was stopped from outside (the client went away, the service is stopping): the
// service's reason, not the media's.
class Cancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One analysis's budget: its deadline, the pixels and frames decoded so far, and a cancel flag
// another thread may set. check() is called at the head of every loop that spends time
// (decoding, OCR, speech); it is safe from several threads at once.
class Budget {
public:
    using Clock = std::chrono::steady_clock;

    struct Bounds {
        std::int64_t pixels = MAX_DECODED_PIXELS;
        std::int64_t frames = MAX_DECODED_FRAMES;
        std::chrono::milliseconds time = ANALYSIS_TIME;
    };

    Budget() : Budget(Bounds{}) {}
    explicit Budget(const Bounds& bounds)
        : _bounds(bounds), _deadline(Clock::now() + bounds.time) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Ends the analysis at its next check(), which throws Cancelled with this reason. The
    // first reason stays.
    void cancel(const char* reason) {
        const char* none = nullptr;
        _cancel_reason.compare_exchange_strong(none, reason);
    }
    bool cancelled() const { return _cancel_reason.load() != nullptr; }
    // check() would throw: for callbacks that may only answer whether to stop.
    bool should_stop() const { return cancelled() || Clock::now() > _deadline; }

    // Throws Cancelled, or OverBudget once the deadline passed.
    void check() const {
        if (const char* reason = _cancel_reason.load())
            throw Cancelled(reason);
        if (Clock::now() > _deadline)
            throw OverBudget("the analysis took longer than the " +
                             std::to_string(_bounds.time.count() / 1000) + " s an upload may take");
    }

    // One decoded picture of width x height; throws OverBudget past either bound.
    void spend_frame(int width, int height) {
        const std::int64_t frames = ++_frames;
        const std::int64_t pixels = _pixels += std::int64_t(width) * height;
        if (frames > _bounds.frames)
            throw OverBudget("the video has more than the " + std::to_string(_bounds.frames) +
                             " frames an upload may decode");
        if (pixels > _bounds.pixels)
            throw OverBudget("the video has more than the " +
                             std::to_string(_bounds.pixels / 1'000'000) +
                             " million decoded pixels an upload may take");
        check();
    }

private:
    const Bounds _bounds;
    const Clock::time_point _deadline;
    std::atomic<std::int64_t> _frames{0};
    std::atomic<std::int64_t> _pixels{0};
    std::atomic<const char*> _cancel_reason{nullptr};
};

} // namespace korvel::analyzer
