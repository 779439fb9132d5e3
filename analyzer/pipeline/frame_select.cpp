/*
 * Reduces a stream of video frames to a short list of copied pictures by comparing mean luma per
 * cell. A difference from the preceding frame opens or prolongs a change; enough quiet time closes
 * it, and the picture is kept unless its cells match those last kept. So two sets of cells are
 * held: the preceding frame's tells movement, the last kept frame's tells whether a picture is
 * new. Frames must be fed in rising time, and finish comes after the last of them because it moves
 * the list out.
 */
#include "analyzer/pipeline/frame_select.h"

#include <algorithm>
#include <cmath>

namespace korvel::analyzer {

// Copies row by row because a stride may exceed the row's width; the result is packed without
// padding. A null chroma_u leaves that plane empty, while chroma_v is read unconditionally.
KeptFrame copy_frame(const FrameView& frame, bool settled) {
    KeptFrame k;
    k.time = frame.time;
    k.width = frame.width;
    k.height = frame.height;
    k.settled = settled;
    k.luma.resize(static_cast<std::size_t>(frame.width) * frame.height);
    for (int y = 0; y < frame.height; ++y)
        std::copy_n(frame.luma + static_cast<std::ptrdiff_t>(y) * frame.luma_stride, frame.width,
                    k.luma.data() + static_cast<std::size_t>(y) * frame.width);
    const int cw = frame.width / 2;
    const int ch = frame.height / 2;
    k.chroma_v.resize(static_cast<std::size_t>(cw) * ch);
    for (int y = 0; y < ch; ++y)
        std::copy_n(frame.chroma_v + static_cast<std::ptrdiff_t>(y) * frame.chroma_stride, cw,
                    k.chroma_v.data() + static_cast<std::size_t>(y) * cw);
    if (frame.chroma_u) {
        k.chroma_u.resize(k.chroma_v.size());
        for (int y = 0; y < ch; ++y)
            std::copy_n(frame.chroma_u + static_cast<std::ptrdiff_t>(y) * frame.chroma_stride, cw,
                        k.chroma_u.data() + static_cast<std::size_t>(y) * cw);
    }
    return k;
}

FrameSelector::FrameSelector(const SelectorOptions& options) : _options(options) {}

std::vector<float> FrameSelector::_cells(const FrameView& f) const {
    const int c = _options.cell;
    // Rounded up so that a partial cell at the edge counts too: 1080 rows at 16 give 68, the last
    // 8 pixels high. Each cell is divided by its own sample count, so partial ones compare alike.
    // A full cell has 64 samples: one of them moving by 200 shifts the mean by 3.1, over the
    // default threshold.
    const int cols = (f.width + c - 1) / c;
    const int rows = (f.height + c - 1) / c;
    std::vector<float> sums(static_cast<std::size_t>(cols) * rows, 0.f);
    std::vector<int> counts(sums.size(), 0);
    // Every other pixel in both directions: a character still moves its cell's mean clearly.
    for (int y = 0; y < f.height; y += 2) {
        const std::uint8_t* row = f.luma + static_cast<std::ptrdiff_t>(y) * f.luma_stride;
        const std::size_t base = static_cast<std::size_t>(y / c) * cols;
        for (int x = 0; x < f.width; x += 2) {
            sums[base + x / c] += row[x];
            ++counts[base + x / c];
        }
    }
    for (std::size_t i = 0; i < sums.size(); ++i)
        sums[i] /= static_cast<float>(std::max(counts[i], 1));
    return sums;
}

bool FrameSelector::_differs(const std::vector<float>& a, const std::vector<float>& b,
                             double threshold) {
    // Empty cells, before the first frame or the first keep, count as a difference.
    if (a.size() != b.size())
        return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i] - b[i]) > threshold)
            return true;
    return false;
}

void FrameSelector::_keep(const FrameView& frame, bool settled) {
    _kept.push_back(copy_frame(frame, settled));
    _last_keep = frame.time;
    if (_kept.size() > _options.max_frames)
        _thin();
}

void FrameSelector::_thin() {
    // Drop every other sample taken during change, then every other frame; the newest stays.
    std::vector<KeptFrame> out;
    bool drop = false;
    for (std::size_t i = 0; i < _kept.size(); ++i) {
        // The newest must survive: feed may still mark _kept.back() as settled, and _kept_cells
        // describes it.
        const bool last = i + 1 == _kept.size();
        if (!_kept[i].settled && !last) {
            drop = !drop;
            if (drop)
                continue;
        }
        out.push_back(std::move(_kept[i]));
    }
    // Reached when settled frames alone exceed the limit: 81 of them leave the 40 at odd indices
    // plus the last, 41.
    if (out.size() > _options.max_frames) {
        std::vector<KeptFrame> half;
        for (std::size_t i = 0; i < out.size(); ++i)
            if (i % 2 == 1 || i + 1 == out.size())
                half.push_back(std::move(out[i]));
        out = std::move(half);
    }
    _kept = std::move(out);
    // Later samples come half as often, so the list refills more slowly after each thinning.
    _options.sample_seconds *= 2;
}

void FrameSelector::feed(const FrameView& frame) {
    if (_previous.empty()) {
        // A kept frame holds its luma and one or two quarter-size chroma planes.
        const std::size_t quarter = static_cast<std::size_t>(frame.width / 2) * (frame.height / 2);
        const std::size_t bytes = static_cast<std::size_t>(frame.width) * frame.height +
                                  quarter * (frame.chroma_u ? 2 : 1);
        // Set once, from the first frame's size: 1920x1080 with both chroma planes takes 3110400
        // bytes, so the default budget allows 48 frames.
        _options.max_frames =
            std::max<std::size_t>(2, std::min(_options.max_frames, _options.max_bytes / bytes));
    }
    std::vector<float> cells = _cells(frame);
    const bool changed = _differs(cells, _previous, _options.cell_threshold);
    _previous = std::move(cells);
    if (changed) {
        _last_change = frame.time;
        // A pause shorter than settle_seconds does not restart the clock: a change begun at 10 s
        // is first sampled at 12 s by default.
        if (!_changing) {
            _changing = true;
            _change_start = frame.time;
        }
        if (frame.time - _change_start >= _options.sample_seconds &&
            frame.time - _last_keep >= _options.sample_seconds) {
            _kept_cells = _previous;
            _keep(frame, false);
            _latest_valid = false;
        } else {
            _latest = copy_frame(frame, false);
            _latest_valid = true;
        }
        return;
    }
    if (_changing && frame.time - _last_change >= _options.settle_seconds) {
        _changing = false;
        _latest_valid = false;
        // A change that ends on the picture last kept, such as a menu opened and closed, adds no
        // duplicate.
        if (_differs(_previous, _kept_cells, _options.cell_threshold)) {
            _kept_cells = _previous;
            _keep(frame, true);
        } else if (!_kept.empty()) {
            // A sample taken during the change already shows the settled screen.
            _kept.back().settled = true;
        }
    }
}

std::vector<KeptFrame> FrameSelector::finish() {
    // The recording ended while the screen still changed: its last picture is the last state.
    if (_changing && _latest_valid && _differs(_previous, _kept_cells, _options.cell_threshold)) {
        _kept.push_back(std::move(_latest));
        _latest_valid = false;
        if (_kept.size() > _options.max_frames)
            _thin();
    }
    return std::move(_kept);
}

} // namespace korvel::analyzer
