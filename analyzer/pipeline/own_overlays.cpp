#include "analyzer/pipeline/own_overlays.h"

#include "core/overlay_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

namespace korvel::analyzer {

namespace {

namespace ov = korvel::overlay;

// Widths in logical pixels of the monitors a recording comes from. A pill's scale in the frame
// is the frame's width over the monitor's, whether the recording was scaled to 960 px or kept
// at the monitor's own size (a HiDPI monitor has more device pixels, and so a bigger pill).
constexpr double SMALLEST_MONITOR = 1280;
constexpr double LARGEST_MONITOR = 3840;
// A panel along the top of the monitor moves the pills down by its height (logical pixels).
constexpr double MAX_TOP_PANEL = 64;
// A pixel is a pill's body when its luma is at most DARK and its red chroma within TINT of
// neutral: the background is opaque enough (alpha 210 and up) that white behind it stays
// under DARK, and its tint (the outcomes' green and red) within TINT. Ink is brighter, or
// coloured: red text on a dark screen is no brighter than the body.
constexpr int DARK = 90;
constexpr int NEUTRAL = 128;
constexpr int TINT = 24;
// Share of bright pixels that a plain part of the body may hold (encoder noise).
constexpr double BODY_NOISE = 0.03;
// Share of the pixels just outside a pill that must be bright for its edge to count as seen.
constexpr double EDGE_SHARE = 0.75;
// How far (logical pixels) the first ink may stand outside the span where the pill puts it:
// the blur, and a font that stands in for the one asked for.
constexpr double ANCHOR_TOLERANCE = 3;
// The side bearing of the REC label's first letter.
constexpr double LABEL_BEARING = 4;
// Half the rows through a pill's middle that its round ends cover from their first pixel.
constexpr double MIDDLE_ROWS = 4;
// Pixels of blur around an edge in a scaled and encoded frame.
constexpr int BLUR = 2;
// The search moves a pill's left end by at most this many pixels per step of scale.
constexpr double SCALE_STEP_PX = 0.5;

struct Kind {
    double width;
    double height;
    double ink_top;
    double ink_bottom;
    double ink_right; // the width where the text may run on to the pill's edge
    // Where the first ink begins, one of two spans: the REC pill's dot when it is lit, else
    // its label; the status pill's spinner (whose pattern may leave its left column empty) or
    // its outcome text.
    struct Span {
        double from;
        double to;
    };
    Span anchors[2];
};

constexpr Kind REC_PILL{
    ov::rec::WIDTH,
    ov::rec::HEIGHT,
    ov::rec::INK_TOP,
    ov::rec::INK_BOTTOM,
    ov::rec::INK_RIGHT,
    {{ov::rec::DOT_X, ov::rec::DOT_X}, {ov::rec::LABEL_X, ov::rec::LABEL_X + LABEL_BEARING}}};
constexpr Kind STATUS_PILL{ov::status::WIDTH,
                           ov::status::HEIGHT,
                           ov::status::INK_TOP,
                           ov::status::INK_BOTTOM,
                           ov::status::WIDTH,
                           {{ov::status::SPINNER_X, ov::status::TEXT_AFTER_SPINNER},
                            {ov::status::TEXT_X, ov::status::TEXT_X}}};

// Pixels other than body ("bright") of a region of the frame, counted in any rectangle in constant
// time.
class BrightCount {
public:
    BrightCount(const KeptFrame& f, int x0, int y0, int x1, int y1)
        : _x0(std::max(0, x0)), _y0(std::max(0, y0)), _x1(std::min(f.width, x1)),
          _y1(std::min(f.height, y1)) {
        _w = std::max(0, _x1 - _x0);
        const int h = std::max(0, _y1 - _y0);
        _sum.assign(static_cast<std::size_t>(_w + 1) * (h + 1), 0);
        const int cw = f.width / 2;
        const int ch = f.height / 2;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = f.luma.data() + static_cast<std::size_t>(y + _y0) * f.width;
            const std::uint8_t* red =
                f.chroma_v.data() + static_cast<std::size_t>(std::min((y + _y0) / 2, ch - 1)) * cw;
            int run = 0;
            for (int x = 0; x < _w; ++x) {
                const int v = red[std::min((x + _x0) / 2, cw - 1)];
                run += row[x + _x0] > DARK || std::abs(v - NEUTRAL) > TINT ? 1 : 0;
                at(x + 1, y + 1) = at(x + 1, y) + run;
            }
        }
    }

    struct Count {
        int pixels = 0;
        int bright = 0;
    };
    // Pixels of [x0, x1) x [y0, y1) that lie in the region, and how many of them are bright.
    Count count(int x0, int y0, int x1, int y1) const {
        x0 = std::max(x0, _x0) - _x0;
        y0 = std::max(y0, _y0) - _y0;
        x1 = std::min(x1, _x1) - _x0;
        y1 = std::min(y1, _y1) - _y0;
        if (x1 <= x0 || y1 <= y0)
            return {};
        return {(x1 - x0) * (y1 - y0), get(x1, y1) - get(x0, y1) - get(x1, y0) + get(x0, y0)};
    }

private:
    int& at(int x, int y) { return _sum[static_cast<std::size_t>(y) * (_w + 1) + x]; }
    int get(int x, int y) const { return _sum[static_cast<std::size_t>(y) * (_w + 1) + x]; }

    int _x0, _y0, _x1, _y1;
    int _w = 0;
    std::vector<int> _sum;
};

// One place and scale a pill may have in the frame; logical pill coordinates map to pixels.
struct Candidate {
    const Kind& kind;
    const BrightCount& bright;
    double x0;
    double y0;
    double k; // pixels per logical pixel

    // The pixels lying wholly inside [a, b) x [c, d) of the pill, half a pixel of blur off.
    BrightCount::Count inside(double a, double b, double c, double d) const {
        return bright.count(static_cast<int>(std::ceil(x0 + a * k + 0.5)),
                            static_cast<int>(std::ceil(y0 + c * k + 0.5)),
                            static_cast<int>(std::floor(x0 + b * k - 0.5)),
                            static_cast<int>(std::floor(y0 + d * k - 0.5)));
    }
    static bool plain(BrightCount::Count c) {
        return c.pixels > 0 && c.bright <= BODY_NOISE * c.pixels;
    }

    // The body is dark above and below the text rows, and left (and, for the REC pill, right)
    // of the ink; there is ink.
    bool body() const {
        const Kind& p = kind;
        const double end = p.height / 2;
        if (!plain(inside(end, p.width - end, 2, p.ink_top - 1)) ||
            !plain(inside(end, p.width - end, p.ink_bottom + 1, p.height - 2)))
            return false;
        if (p.ink_right < p.width &&
            !plain(inside(p.ink_right, p.width - 4, p.ink_top, p.ink_bottom)))
            return false;
        // The round left end is body from its first pixel through the middle rows.
        const double first = std::min(p.anchors[0].from, p.anchors[1].from) - ANCHOR_TOLERANCE;
        const double mid = p.height / 2;
        if (!plain(inside(0, first, mid - MIDDLE_ROWS, mid + MIDDLE_ROWS)))
            return false;
        return inside(first, p.ink_right, p.ink_top, p.ink_bottom).bright >= 2;
    }

    // The first ink in the text rows begins where the pill puts it.
    bool anchored() const {
        for (const Kind::Span& a : kind.anchors) {
            const double from = a.from - ANCHOR_TOLERANCE;
            if (plain(inside(4, from, kind.ink_top, kind.ink_bottom)) &&
                inside(from, a.to + ANCHOR_TOLERANCE, kind.ink_top, kind.ink_bottom).bright > 0)
                return true;
        }
        return false;
    }

    // Bright all round, just outside the pill: its edge is where this candidate puts it.
    bool edged() const {
        const double w = kind.width * k;
        const double h = kind.height * k;
        const int left = static_cast<int>(std::floor(x0)) - BLUR - 1;
        const int right = static_cast<int>(std::ceil(x0 + w)) + BLUR;
        const int top = static_cast<int>(std::floor(y0)) - BLUR - 1;
        const int bottom = static_cast<int>(std::ceil(y0 + h)) + BLUR;
        const int straight0 = static_cast<int>(x0 + h / 2);
        const int straight1 = static_cast<int>(x0 + w - h / 2);
        const int mid0 = static_cast<int>(y0 + kind.ink_top * k);
        const int mid1 = static_cast<int>(y0 + kind.ink_bottom * k);
        for (const BrightCount::Count c :
             {bright.count(straight0, top, straight1, top + 1),
              bright.count(straight0, bottom, straight1, bottom + 1),
              bright.count(left, mid0, left + 1, mid1), bright.count(right, mid0, right + 1, mid1)})
            if (c.pixels == 0 || c.bright < EDGE_SHARE * c.pixels)
                return false;
        return true;
    }

    Rect rect() const {
        const int left = static_cast<int>(std::floor(x0)) - BLUR;
        const int top = static_cast<int>(std::floor(y0)) - BLUR;
        return {left, top, static_cast<int>(std::ceil(x0 + kind.width * k)) + BLUR - left,
                static_cast<int>(std::ceil(y0 + kind.height * k)) + BLUR - top};
    }
};

bool overlap(const Rect& a, const Rect& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

// The scales a pill is searched at: from the largest monitor's to the smallest's, in steps
// that move the pill's left end by at most SCALE_STEP_PX.
struct Scales {
    double first;
    double step;
    int count;
    double at(double i) const { return first + i * step; }
};

Scales scales_for(int width, const Kind& kind) {
    const double first = width / LARGEST_MONITOR;
    const double step = SCALE_STEP_PX / (kind.width + ov::RIGHT_GAP);
    return {first, step, static_cast<int>((width / SMALLEST_MONITOR - first) / step) + 1};
}

// Rows a pill can be moved down by a top panel at scale k (row 0: one pixel above the margin).
int rows_for(double k) {
    return static_cast<int>(MAX_TOP_PANEL * k) + 3;
}

Candidate candidate(const Kind& kind, const BrightCount& bright, int width, double k, double row) {
    return {kind, bright, width - (kind.width + ov::RIGHT_GAP) * k, ov::MARGIN * k - 1 + row, k};
}

bool seen(const Candidate& c) {
    return c.body() && (c.edged() || c.anchored());
}

// The counted corner of a frame: where the pills can stand.
BrightCount corner(const KeptFrame& f) {
    const double k_max = f.width / SMALLEST_MONITOR;
    const int x0 = static_cast<int>(f.width - (STATUS_PILL.width + ov::RIGHT_GAP) * k_max) - 8;
    const int y1 = static_cast<int>((ov::MARGIN + MAX_TOP_PANEL + STATUS_PILL.height) * k_max) + 8;
    return BrightCount(f, x0, 0, f.width, y1);
}

// Neighbouring steps find the same pill: one place each, grown until none overlap.
std::vector<Rect> merge(const std::vector<Rect>& found) {
    std::vector<Rect> merged;
    for (Rect r : found) {
        for (bool grew = true; grew;) {
            grew = false;
            for (auto it = merged.begin(); it != merged.end(); ++it)
                if (overlap(*it, r)) {
                    r = united(r, *it);
                    merged.erase(it);
                    grew = true;
                    break;
                }
        }
        merged.push_back(r);
    }
    return merged;
}

// The middle value of the pixels on the one-pixel ring just outside `r`.
std::uint8_t ring_median(const std::vector<std::uint8_t>& plane, int width, int height,
                         const Rect& r) {
    std::vector<std::uint8_t> ring;
    auto take = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < width && y < height)
            ring.push_back(plane[static_cast<std::size_t>(y) * width + x]);
    };
    for (int x = r.x - 1; x <= r.right(); ++x) {
        take(x, r.y - 1);
        take(x, r.bottom());
    }
    for (int y = r.y; y < r.bottom(); ++y) {
        take(r.x - 1, y);
        take(r.right(), y);
    }
    if (ring.empty())
        return 0;
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    return ring[ring.size() / 2];
}

void fill(std::vector<std::uint8_t>& plane, int width, int height, const Rect& r) {
    const int x0 = std::max(0, r.x);
    const int x1 = std::min(width, r.right());
    if (x1 <= x0)
        return;
    const std::uint8_t v = ring_median(plane, width, height, r);
    for (int y = std::max(0, r.y); y < std::min(height, r.bottom()); ++y)
        std::fill_n(plane.data() + static_cast<std::size_t>(y) * width + x0, x1 - x0, v);
}

} // namespace

std::vector<std::vector<Rect>> find_own_overlays(const std::vector<KeptFrame>& frames) {
    std::vector<std::vector<Rect>> out(frames.size());
    std::vector<BrightCount> corners;
    for (const KeptFrame& f : frames)
        corners.push_back(corner(f));
    if (frames.empty() || frames.front().width <= 0)
        return out;
    const int width = frames.front().width;

    // The REC pill stands through the whole recording at one place. Each place that fits it
    // gets a vote per frame, a seen edge a second one; the middle of the best-voted places is
    // the pill's scale and row, which the status pill shares (both hang from the same corner).
    const Scales scales = scales_for(width, REC_PILL);
    struct Vote {
        int frames = 0;
        int edged = 0;
    };
    std::map<std::pair<int, int>, Vote> votes;
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        if (frames[fi].width != width)
            continue;
        for (int step = 0; step < scales.count; ++step) {
            const double k = scales.at(step);
            for (int row = 0; row < rows_for(k); ++row) {
                const Candidate c = candidate(REC_PILL, corners[fi], width, k, row);
                if (!c.body())
                    continue;
                const bool edged = c.edged();
                if (edged || c.anchored()) {
                    Vote& v = votes[{step, row}];
                    ++v.frames;
                    v.edged += edged ? 1 : 0;
                }
            }
        }
    }
    int best = 0;
    for (const auto& [place, v] : votes)
        best = std::max(best, v.frames + v.edged);
    if (best > 0) {
        // The best-voted places form clouds; a font's letter standing where the dot would be
        // makes a small one beside the pill's own. The pill is the middle of the largest.
        std::vector<std::pair<int, int>> top;
        for (const auto& [place, v] : votes)
            if (v.frames + v.edged == best)
                top.push_back(place);
        std::vector<int> cloud(top.size(), -1);
        std::vector<int> sizes;
        for (std::size_t i = 0; i < top.size(); ++i) {
            if (cloud[i] >= 0)
                continue;
            const int id = static_cast<int>(sizes.size());
            sizes.push_back(0);
            std::vector<std::size_t> stack{i};
            cloud[i] = id;
            while (!stack.empty()) {
                const auto [step, row] = top[stack.back()];
                stack.pop_back();
                ++sizes[id];
                for (std::size_t j = 0; j < top.size(); ++j)
                    if (cloud[j] < 0 && std::abs(top[j].first - step) <= 2 &&
                        std::abs(top[j].second - row) <= 1) {
                        cloud[j] = id;
                        stack.push_back(j);
                    }
            }
        }
        const int largest =
            static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
        double step_sum = 0;
        double row_sum = 0;
        for (std::size_t i = 0; i < top.size(); ++i)
            if (cloud[i] == largest) {
                step_sum += top[i].first;
                row_sum += top[i].second;
            }
        const double k = scales.at(step_sum / sizes[largest]);
        const double row = row_sum / sizes[largest];
        // Each frame: each pill that is there at that place, give or take a step.
        for (std::size_t fi = 0; fi < frames.size(); ++fi) {
            if (frames[fi].width != width)
                continue;
            for (const Kind* kind : {&REC_PILL, &STATUS_PILL}) {
                bool there = false;
                for (int ds = -1; ds <= 1 && !there; ++ds)
                    for (int dr = -1; dr <= 1 && !there; ++dr)
                        there = seen(
                            candidate(*kind, corners[fi], width, k + ds * scales.step, row + dr));
                if (there) {
                    Rect r = candidate(*kind, corners[fi], width, k, row).rect();
                    out[fi].push_back({r.x - 1, r.y - 1, r.width + 2, r.height + 2});
                }
            }
            out[fi] = merge(out[fi]);
        }
        return out;
    }

    // No REC pill anywhere (a recording that did not come from the tray, or one too small to
    // tell): a status pill only where its edge is seen.
    const Scales status_scales = scales_for(width, STATUS_PILL);
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        if (frames[fi].width != width)
            continue;
        for (int step = 0; step < status_scales.count; ++step) {
            const double k = status_scales.at(step);
            for (int row = 0; row < rows_for(k); ++row) {
                const Candidate c = candidate(STATUS_PILL, corners[fi], width, k, row);
                if (c.body() && c.edged())
                    out[fi].push_back(c.rect());
            }
        }
        out[fi] = merge(out[fi]);
    }
    return out;
}

std::vector<std::vector<Rect>> erase_own_overlays(std::vector<KeptFrame>& frames) {
    std::vector<std::vector<Rect>> found = find_own_overlays(frames);
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        KeptFrame& f = frames[fi];
        for (const Rect& r : found[fi]) {
            fill(f.luma, f.width, f.height, r);
            const Rect half{r.x / 2, r.y / 2, (r.right() + 1) / 2 - r.x / 2,
                            (r.bottom() + 1) / 2 - r.y / 2};
            fill(f.chroma_v, f.width / 2, f.height / 2, half);
            if (!f.chroma_u.empty())
                fill(f.chroma_u, f.width / 2, f.height / 2, half);
        }
    }
    return found;
}

} // namespace korvel::analyzer
