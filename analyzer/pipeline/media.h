#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvel::analyzer {

class Budget;

// One decoded picture at analysis size: 8-bit luma plus the two chroma planes at half size
// (enough to tell red text from other text, and coloured text from its ground).
struct FrameView {
    double time = 0;
    int width = 0;
    int height = 0;
    const std::uint8_t* luma = nullptr;
    int luma_stride = 0;
    const std::uint8_t* chroma_u = nullptr;
    const std::uint8_t* chroma_v = nullptr;
    int chroma_stride = 0; // both planes
};

// The largest side of a picture the analyzer accepts (its area is bounded too, budget.h): a
// recording at a monitor's own size (up to 5K) fits, larger pictures are refused before any
// allocation.
inline constexpr int MAX_PICTURE_SIDE = 8192;

struct MediaLimits {
    int max_dimension = MAX_PICTURE_SIDE;
    // A monitor up to 2560x1440 is read at its own size (its text read at full size is read far
    // better); larger pictures are scaled down to fit this width and this area, which bound
    // the OCR's time and the kept frames' memory.
    int analysis_width = 2560;
    long analysis_pixels = 2560L * 1440;
    double max_seconds = 600; // decoding stops here; the rest of a longer file is ignored
    bool audio = true;        // false: the sound track is not decoded
};

struct MediaInfo {
    double duration = 0; // seconds of video decoded
    int source_width = 0;
    int source_height = 0;
    long frames_decoded = 0;
    bool has_audio = false;
    std::vector<std::int16_t> audio_16k; // mono, 16 kHz
};

// Decodes the file single-threaded, handing every video frame to on_frame in order and
// collecting the sound track resampled for speech recognition. Throws BadInput when the file
// is not a video (no video stream, unreadable container) or has no decodable frame, and what
// Budget::check and spend_frame throw (budget.h): the streams and picture size are checked
// from the headers before any frame is decoded, each decoded frame is spent from the budget.
MediaInfo decode_media(const std::string& path, const MediaLimits& limits, Budget& budget,
                       const std::function<void(const FrameView&)>& on_frame);

} // namespace korvel::analyzer
