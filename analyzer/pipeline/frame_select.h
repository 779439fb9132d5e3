#pragma once

#include "analyzer/pipeline/media.h"

#include <cstdint>
#include <vector>

namespace korvel::analyzer {

// A frame kept for reading: owned copies of luma and the half-size chroma planes.
struct KeptFrame {
    double time = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma;     // width x height
    std::vector<std::uint8_t> chroma_u; // (width / 2) x (height / 2), or empty: not known
    std::vector<std::uint8_t> chroma_v; // (width / 2) x (height / 2)
    bool settled = false;               // false: a sample taken during continuous change
};

struct SelectorOptions {
    int cell = 16;                // cell side in pixels for the luma comparison
    double cell_threshold = 2.5;  // mean luma difference that counts a cell as changed
    double settle_seconds = 0.35; // unchanged this long after a change: the screen settled
    double sample_seconds = 2.0;  // during continuous change, one frame this often
    std::size_t max_frames = 80;  // past it, samples are thinned out
    // The same for large pictures, fewer frames kept: 27 at 2560x1440, enough to follow a
    // scrolling terminal.
    std::size_t max_bytes = 144u << 20;
};

// Keeps the frames where the screen settled after a change, plus samples during continuous
// change (scrolling, video). Compares cell means of luma, which is cheap and sees a single
// character appear, unlike a whole-frame score.
class FrameSelector {
public:
    explicit FrameSelector(const SelectorOptions& options = {});
    void feed(const FrameView& frame);
    // The kept frames in time order; the last state of the screen is always among them.
    std::vector<KeptFrame> finish();

private:
    std::vector<float> _cells(const FrameView& frame) const;
    static bool _differs(const std::vector<float>& a, const std::vector<float>& b,
                         double threshold);
    void _keep(const FrameView& frame, bool settled);
    void _thin();

    SelectorOptions _options;
    std::vector<KeptFrame> _kept;
    std::vector<float> _previous;
    std::vector<float> _kept_cells;
    bool _changing = true; // the first picture counts as a change
    double _last_change = 0;
    double _change_start = 0;
    double _last_keep = -1e9;
    KeptFrame _latest; // copy of the newest frame while the screen changes
    bool _latest_valid = false;
};

KeptFrame copy_frame(const FrameView& frame, bool settled);

} // namespace korvel::analyzer
