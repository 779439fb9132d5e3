#include "analyzer/pipeline/ocr.h"

#include "analyzer/pipeline/glyph_shape.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace korvel::analyzer {

namespace {

// At the 960-px recording width terminal text is 5 px wide a character and 8 px tall: 3x
// reads dim (red) lines that 2x loses, for about the same time. Text at a screen's own size
// (10 px wide, 14 px tall and up) reads better at 2x: on a scrolled g++ log at 2560x1440, 3x
// read 81.6 % of the words, 2x 88.3 %, 1x 76.0 %, and 2x takes a fifth less time.
constexpr int TALL_ROW = 12;

constexpr int GAIN = 3; // ink at a third of the block's contrast is already full black

// A block's ground: its most common luma and, where the frame has both chroma planes, its
// most common chroma (u < 0: not known).
struct Ground {
    int luma = 0;
    int u = -1;
    int v = -1;
};

// Chroma counts at half its distance, and only beyond this: the noise of a ground in a video.
constexpr int CHROMA_FLOOR = 16;
constexpr int MAX_CHROMA_GAIN = 4;

// How far each pixel of a block is from the ground. Luma alone misses text whose colour is
// about as bright as its ground (bright yellow on white: a tenth of black's contrast): there a
// pixel's luma distance is scaled up to its colour's chroma distance. The chroma plane has half
// the resolution, so it sets the gain of its 2x2 cell and the luma keeps the glyph's shape.
std::vector<int> ink_of(const KeptFrame& f, const Rect& b, const Ground& ground) {
    std::vector<int> ink(static_cast<std::size_t>(b.width) * b.height);
    auto luma_ink = [&](int x, int y) {
        x = std::clamp(x, 0, f.width - 1);
        y = std::clamp(y, 0, f.height - 1);
        return std::abs(static_cast<int>(f.luma[static_cast<std::size_t>(y) * f.width + x]) -
                        ground.luma);
    };
    const bool chroma = ground.u >= 0 && f.chroma_u.size() == f.chroma_v.size();
    const int cw = f.width / 2;
    const int ch = f.height / 2;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            const int fx = x + b.x;
            const int fy = y + b.y;
            int d = luma_ink(fx, fy);
            if (chroma && d > 0 && fx / 2 < cw && fy / 2 < ch) {
                const std::size_t c = static_cast<std::size_t>(fy / 2) * cw + fx / 2;
                const int dc = std::max(std::abs(f.chroma_u[c] - ground.u),
                                        std::abs(f.chroma_v[c] - ground.v)) /
                               2;
                const int x0 = fx & ~1;
                const int y0 = fy & ~1;
                const int cell = luma_ink(x0, y0) + luma_ink(x0 + 1, y0) + luma_ink(x0, y0 + 1) +
                                 luma_ink(x0 + 1, y0 + 1);
                if (dc >= CHROMA_FLOOR && 4 * dc > cell)
                    d = std::min(d * MAX_CHROMA_GAIN, d * 4 * dc / std::max(1, cell));
            }
            ink[static_cast<std::size_t>(y) * b.width + x] = d;
        }
    return ink;
}

// Bilinear enlargement of a block as dark ink on white. The ink is amplified so that dim text
// (red on black reaches a quarter of white's luma) binarises as firmly as bright text, and
// clipped before the enlargement, which keeps the edges of small glyphs sharp: clipped after
// it, the dim red line of the test recording was not read.
std::vector<std::uint8_t> upscale(const std::vector<int>& ink, const Rect& b, int scale,
                                  int range) {
    range = std::max(1, range);
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, b.width - 1);
        y = std::clamp(y, 0, b.height - 1);
        return std::min(255, ink[static_cast<std::size_t>(y) * b.width + x] * 255 * GAIN / range);
    };
    const int w = b.width * scale;
    const int h = b.height * scale;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        // Source position of the output pixel's centre, in quarter pixels.
        const int sy4 = (2 * y + 1) * 2 / scale - 2;
        const int y0 = sy4 >> 2;
        const int fy = sy4 & 3;
        for (int x = 0; x < w; ++x) {
            const int sx4 = (2 * x + 1) * 2 / scale - 2;
            const int x0 = sx4 >> 2;
            const int fx = sx4 & 3;
            const int top = at(x0, y0) * (4 - fx) + at(x0 + 1, y0) * fx;
            const int bottom = at(x0, y0 + 1) * (4 - fx) + at(x0 + 1, y0 + 1) * fx;
            const int v = (top * (4 - fy) + bottom * fy + 8) / 16;
            out[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(255 - v);
        }
    }
    return out;
}

// Each pixel also takes half the ink of the pixels above and below it. At a screen's own size
// the engine reads a one-pixel underscore standing apart below its neighbours as a space
// ("batch size 0"); spread, it is read: on the scrolled g++ log at 2560x1440 word recall went
// from 87.7 % to 97.1 %, at 1920x1080 from 86.7 % to 98.3 %.
// A gap between two strokes each at least three pixels tall is left open: those are a bold
// face's dots and bars (the two dots of a bold colon, two rows apart, spread into one bar
// read as `i` or `1`: `cart.cpp:12:16:` as `cart.cppil2:161`), and so is one between two
// bars of the same extent with nothing between them (the strokes of `=`, spread into a block
// read `#`: `RUST_BACKTRACE=#1`). The other strokes spread as before: leaving every gap open
// read `c` as `e` and `8` as `&`.
std::vector<int> spread_rows(const std::vector<int>& ink, const Rect& b) {
    constexpr int THICK = 3; // pixel rows of a bold stroke
    constexpr int FIRM = 50; // percent of a stroke's ink that still counts as that stroke
    constexpr int REACH = 2; // the widest gap a spread could close
    auto at = [&](int x, int y) {
        return y < 0 || y >= b.height ? 0 : ink[static_cast<std::size_t>(y) * b.width + x];
    };
    // Rows of firm ink from (x, y) on in direction dir, up to THICK.
    auto stroke = [&](int x, int y, int dir, int of) {
        int n = 0;
        while (n < THICK && at(x, y + dir * n) > 0 && at(x, y + dir * n) * 100 >= of * FIRM)
            ++n;
        return n;
    };
    // Whether ink spread from row `from` into row y, across it in direction dir, would close a
    // gap between two thick strokes.
    auto joins_thick = [&](int x, int y, int from, int dir) {
        const int of = at(x, from);
        if (of <= 0 || stroke(x, from, -dir, of) < THICK)
            return false;
        for (int k = 1; k <= REACH; ++k)
            if (at(x, y + dir * k) * 100 >= of * FIRM)
                return stroke(x, y + dir * k, dir, of) >= THICK;
        return false;
    };
    // Whether it would close a gap between two bars of the same extent, with nothing between
    // them (the two strokes of `=`, one row apart in small text).
    constexpr int BAR = 3;     // the narrowest bar, in pixels
    constexpr int WIDEST = 48; // the widest: a longer run is a rule, not a glyph's stroke
    auto firm_at = [&](int x, int y, int of) {
        return x >= 0 && x < b.width && at(x, y) > 0 && at(x, y) * 100 >= of * FIRM;
    };
    auto run = [&](int x, int y, int of) {
        int left = x;
        int right = x;
        while (x - left < WIDEST && firm_at(left - 1, y, of))
            --left;
        while (right - x < WIDEST && firm_at(right + 1, y, of))
            ++right;
        return std::pair{left, right};
    };
    auto joins_bars = [&](int x, int y, int from, int dir) {
        const int of = at(x, from);
        if (of <= 0)
            return false;
        int other = -1;
        for (int k = 1; k <= REACH && other < 0; ++k)
            if (firm_at(x, y + dir * k, of))
                other = y + dir * k;
        if (other < 0)
            return false;
        const auto [a1, b1] = run(x, from, of);
        const auto [a2, b2] = run(x, other, of);
        if (b1 - a1 + 1 < BAR || b2 - a2 + 1 < BAR || b1 - a1 >= WIDEST || std::abs(a1 - a2) > 1 ||
            std::abs(b1 - b2) > 1)
            return false;
        for (int yy = std::min(from, other) + 1; yy < std::max(from, other); ++yy)
            for (int xx = std::min(a1, a2) - 1; xx <= std::max(b1, b2) + 1; ++xx)
                if (firm_at(xx, yy, of))
                    return false;
        return true;
    };
    std::vector<int> out(ink.size());
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            int v = at(x, y);
            // Only where the neighbour's half is more than the pixel's own ink is there a gap
            // to judge.
            if (const int above = at(x, y - 1) / 2;
                above > v && !joins_thick(x, y, y - 1, 1) && !joins_bars(x, y, y - 1, 1))
                v = above;
            if (const int below = at(x, y + 1) / 2;
                below > v && !joins_thick(x, y, y + 1, -1) && !joins_bars(x, y, y + 1, -1))
                v = below;
            out[static_cast<std::size_t>(y) * b.width + x] = v;
        }
    return out;
}

// A terminal's block cursor: a cell of solid ink, or its outline, taller than wide, alone.
// Read with the line above it, the engine takes it for part of that line's first word ("make:
// ***" was read as "i. ***", "note:" as "i:", "exit status 2" as "at status 2"), so it is wiped
// before reading. A letter's stroke is narrower
// than a third of its height, and a highlighted word has the letters' holes in it.
void erase_block_cursors(std::vector<int>& ink, const Rect& b) {
    if (ink.empty())
        return;
    const int solid = std::max(1, *std::max_element(ink.begin(), ink.end()) / 2);
    auto at = [&](int x, int y) -> int& { return ink[static_cast<std::size_t>(y) * b.width + x]; };
    auto solid_run = [&](int y, int x0, int x1) {
        for (int x = x0; x < x1; ++x)
            if (at(x, y) < solid)
                return false;
        return true;
    };
    // No solid ink in the ring two pixels around the cell (one is the edges' blur).
    auto alone = [&](int x0, int y0, int x1, int y1) {
        for (int x = x0 - 2; x < x1 + 2; ++x)
            for (int y : {y0 - 2, y1 + 1})
                if (x >= 0 && x < b.width && y >= 0 && y < b.height && at(x, y) >= solid)
                    return false;
        for (int y = y0 - 2; y < y1 + 2; ++y)
            for (int x : {x0 - 2, x1 + 1})
                if (x >= 0 && x < b.width && y >= 0 && y < b.height && at(x, y) >= solid)
                    return false;
        return true;
    };
    constexpr int LOWEST = 6; // pixel rows; a cursor at 960 px is 8 and up
    for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width;) {
            if (at(x, y) < solid) {
                ++x;
                continue;
            }
            int end = x;
            while (end < b.width && at(end, y) >= solid)
                ++end;
            const int w = end - x;
            int h = 1;
            while (y + h < b.height && solid_run(y + h, x, end))
                ++h;
            // Or its outline, where the terminal is not focused: two straight sides down from
            // the top's ends (a bold o bulges past its top), a bottom as wide, nothing inside.
            if (h == 1 && w >= 4) {
                int sides = 1;
                while (y + sides < b.height && at(x, y + sides) >= solid &&
                       at(end - 1, y + sides) >= solid)
                    ++sides;
                const int bottom = y + sides - 1;
                // A cell's size first: a window's or a table's frame is no cursor.
                bool hollow =
                    sides >= LOWEST && sides >= w && 3 * w >= sides && solid_run(bottom, x, end);
                for (int yy = y; hollow && yy <= bottom; ++yy)
                    hollow = (x == 0 || at(x - 1, yy) < solid) &&
                             (end == b.width || at(end, yy) < solid);
                for (int yy = y + 2; hollow && yy < bottom - 1; ++yy)
                    for (int xx = x + 2; hollow && xx < end - 2; ++xx)
                        hollow = at(xx, yy) < solid;
                if (hollow)
                    h = sides;
            }
            if (w >= 4 && h >= LOWEST && h >= w && 3 * w >= h && alone(x, y, end, y + h)) {
                for (int yy = std::max(0, y - 1); yy < std::min(b.height, y + h + 1); ++yy)
                    for (int xx = std::max(0, x - 1); xx < std::min(b.width, end + 1); ++xx)
                        at(xx, yy) = 0;
            }
            x = end;
        }
    }
}

// A rule: a vertical line through more than three rows of text, a window's edge against the
// desktop beside it or a pane's separator. Read with the text beside it, the engine takes it
// for a glyph of each line's first word (at 960 px every line of a terminal whose text starts
// at its edge began "isrc/Billing.java:13"). A rule is found in the whole block (a job may be
// a row or two of it) and wiped from the job's ink where it stands alone: a thin line with
// ground on both sides, or ink reaching the block's side with ground inside it. The columns
// between the letters of a highlighted selection are ink beside ink, and stay.
void erase_rules(std::vector<int>& ink, const Rect& b, const std::vector<int>& whole_ink,
                 const Rect& whole, int row_height, int range) {
    if (ink.empty() || whole_ink.empty())
        return;
    constexpr int THIN = 3;         // pixels: a line and its blur
    constexpr int LOWEST_RULE = 24; // pixels: three rows of text at 960 px
    const int longest_glyph = std::max(LOWEST_RULE, 3 * row_height);
    const int solid = std::max(1, range / 2);
    const auto at = [&](int x, int y) {
        return whole_ink[static_cast<std::size_t>(y) * whole.width + x];
    };
    // Per column, the rows of a rule through the job's rows: only runs that cross them are
    // followed, so a job costs its own rows and the length of the rules beside them.
    const int r0 = std::max(0, b.y - whole.y);
    const int r1 = std::min(whole.height, b.bottom() - whole.y);
    std::vector<int> top(static_cast<std::size_t>(whole.width), -1);
    std::vector<int> bottom(static_cast<std::size_t>(whole.width), -1);
    bool any = false;
    for (int x = 0; x < whole.width; ++x)
        for (int y = r0; y < r1;) {
            if (at(x, y) < solid) {
                ++y;
                continue;
            }
            int start = y;
            while (start > 0 && at(x, start - 1) >= solid)
                --start;
            int end = y;
            while (end < whole.height && at(x, end) >= solid)
                ++end;
            if (end - start > longest_glyph) {
                any = true;
                const std::size_t k = static_cast<std::size_t>(x);
                top[k] = top[k] < 0 ? start : std::min(top[k], start);
                bottom[k] = std::max(bottom[k], end);
            }
            y = end;
        }
    if (!any)
        return;
    // A side of a band of rule columns is ground where, over most of the band's rows, the
    // first or second pixel beside it is (the second: past the line's blur).
    constexpr int MOSTLY = 80; // percent
    const auto ground_side = [&](int x, int step, int y0, int y1) {
        if (x < 0 || x >= whole.width)
            return true;
        const int beyond = x + step;
        int count = 0;
        for (int y = y0; y < y1; ++y) {
            const int next = beyond < 0 || beyond >= whole.width ? 0 : at(beyond, y);
            count += std::min(at(x, y), next) < solid / 2 ? 1 : 0;
        }
        return count * 100 >= MOSTLY * (y1 - y0);
    };
    for (int xa = 0; xa < whole.width;) {
        if (top[static_cast<std::size_t>(xa)] < 0) {
            ++xa;
            continue;
        }
        int xb = xa;
        int y0 = whole.height;
        int y1 = 0;
        while (xb < whole.width && top[static_cast<std::size_t>(xb)] >= 0) {
            y0 = std::min(y0, top[static_cast<std::size_t>(xb)]);
            y1 = std::max(y1, bottom[static_cast<std::size_t>(xb)]);
            ++xb;
        }
        const bool left = ground_side(xa - 1, -1, y0, y1);
        const bool right = ground_side(xb, 1, y0, y1);
        const bool thin = xb - xa <= THIN && left && right;
        const bool side = (xa == 0 && right) || (xb == whole.width && left);
        if (thin || side)
            for (int y = std::max(b.y, whole.y + y0); y < std::min(b.bottom(), whole.y + y1); ++y)
                for (int x = xa - 1; x <= xb; ++x) {
                    const int bx = x + whole.x - b.x;
                    if (bx < 0 || bx >= b.width)
                        continue;
                    int& v = ink[static_cast<std::size_t>(y - b.y) * b.width + bx];
                    const bool line = x >= xa && x < xb;
                    if (line || ((x == xa - 1 || x == xb) && v < solid)) // and its blur beside
                        v = 0;
                }
        xa = xb;
    }
}

// A framed control (a dialog's button, a text field): a rectangle outlined in a thin line with
// a label inside. Read with its outline, the engine takes the frame for glyphs around the
// label ("| #oK |") or drops the label altogether (a dialog's OK button was never read), so
// the outline is wiped and the label reads as a word of its own. A frame is a pair of
// horizontal strokes of the same extent whose ends a vertical stroke joins on both sides; a
// glyph's strokes are never that long and closed.
constexpr int MIN_FRAME_WIDTH = 12;  // pixels; a 960-px recording's OK button is 40 wide
constexpr int MIN_FRAME_HEIGHT = 8;  // a row of small text with a pixel above and below
constexpr int MAX_FRAME_HEIGHT = 80; // taller boxes are panes, not controls
constexpr int FRAME_END_SLACK = 2;   // the two strokes' ends may differ by encoder blur

// An icon beside a control's label ("✔ OK"): a blot of ink, solid across a third of the
// control's inner height where a glyph's strokes are a pixel or two wide. The engine reads it
// as a glyph of the label ("@OK", "wx") with too little confidence to keep the line.
void erase_icon(std::vector<int>& ink, const Rect& b, const Rect& inside, int range) {
    if (inside.width <= 0 || inside.height <= 0)
        return;
    const int solid = std::max(1, range / 3);
    const int core = std::max(4, inside.height * 3 / 10);
    auto at = [&](int x, int y) -> int& { return ink[static_cast<std::size_t>(y) * b.width + x]; };
    // The side of the largest solid square ending at each pixel.
    std::vector<int> square(static_cast<std::size_t>(inside.width) * inside.height, 0);
    std::vector<std::pair<int, int>> seeds;
    for (int y = 0; y < inside.height; ++y)
        for (int x = 0; x < inside.width; ++x) {
            if (at(inside.x + x, inside.y + y) < solid)
                continue;
            const auto idx = [&](int xx, int yy) {
                return static_cast<std::size_t>(yy) * inside.width + xx;
            };
            const int s = x == 0 || y == 0
                              ? 1
                              : 1 + std::min({square[idx(x - 1, y)], square[idx(x, y - 1)],
                                              square[idx(x - 1, y - 1)]});
            square[idx(x, y)] = s;
            if (s >= core)
                seeds.emplace_back(inside.x + x, inside.y + y);
        }
    // The blot is what is inked around its solid core.
    const int faint = std::max(24, range / 8);
    while (!seeds.empty()) {
        const auto [x, y] = seeds.back();
        seeds.pop_back();
        if (x < inside.x || x >= inside.right() || y < inside.y || y >= inside.bottom() ||
            at(x, y) < faint)
            continue;
        at(x, y) = 0;
        seeds.insert(seeds.end(), {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}});
    }
}

void erase_frames(std::vector<int>& ink, const Rect& b, int range) {
    // A light control's outline is faint beside its text (light grey on a lighter face).
    const int on = std::max(24, range / 8);
    auto inked = [&](int x, int y) { return ink[static_cast<std::size_t>(y) * b.width + x] >= on; };
    struct Run {
        int y, x0, x1; // x1 exclusive
    };
    std::vector<Run> runs;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width;) {
            if (!inked(x, y)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < b.width && inked(x, y))
                ++x;
            if (x - start >= MIN_FRAME_WIDTH)
                runs.push_back({y, start, x});
        }
    // The column beside a stroke's end inked along the side's middle (the corners may be
    // round), searched outwards from `from` by up to `reach` columns; -1 when none.
    auto side = [&](int from, int step, int reach, int top, int bottom) {
        const int h = bottom - top;
        for (int k = -FRAME_END_SLACK; k <= reach; ++k) {
            const int x = from + step * k;
            if (x < 0 || x >= b.width)
                continue;
            int count = 0;
            const int y0 = top + h / 4;
            const int y1 = bottom - h / 4;
            for (int y = y0; y <= y1; ++y)
                count += inked(x, y) ? 1 : 0;
            if (count * 10 >= (y1 - y0 + 1) * 9)
                return x;
        }
        return -1;
    };
    std::vector<Rect> frames;
    for (std::size_t i = 0; i < runs.size(); ++i)
        for (std::size_t j = i + 1; j < runs.size(); ++j) {
            const Run& top = runs[i];
            const Run& bottom = runs[j];
            const int h = bottom.y - top.y;
            if (h > MAX_FRAME_HEIGHT)
                break;
            if (h < MIN_FRAME_HEIGHT || std::abs(top.x0 - bottom.x0) > FRAME_END_SLACK ||
                std::abs(top.x1 - bottom.x1) > FRAME_END_SLACK)
                continue;
            const int reach = h / 3;
            const int left = side(std::min(top.x0, bottom.x0), -1, reach, top.y, bottom.y);
            const int right = side(std::max(top.x1, bottom.x1) - 1, 1, reach, top.y, bottom.y);
            if (left < 0 || right < 0 || right - left < MIN_FRAME_WIDTH)
                continue;
            // Hollow: a solid box (a selection's highlight) is not a frame.
            auto mostly_ground = [&](int y) {
                int count = 0;
                for (int x = left + 3; x <= right - 3; ++x)
                    count += inked(x, y) ? 1 : 0;
                return count * 2 < right - left - 5;
            };
            auto column_ground = [&](int x) {
                int count = 0;
                for (int y = top.y + h / 4; y <= bottom.y - h / 4; ++y)
                    count += inked(x, y) ? 1 : 0;
                return count * 2 < h / 2;
            };
            // A control stands on its window's face; a window's own edge against the darker
            // desktop around it is not one (wiped, its rim was read as a "|").
            auto outside_ground = [&](int y) { return y < 0 || y >= b.height || mostly_ground(y); };
            if (!outside_ground(top.y - 2) || !outside_ground(bottom.y + 2) ||
                !mostly_ground(top.y + 3) || !mostly_ground(bottom.y - 3) ||
                !column_ground(left + 3) || !column_ground(right - 3))
                continue;
            frames.push_back(Rect{left, top.y, right - left + 1, h + 1});
        }
    // The outline and its blur: a pixel on each side of every stroke.
    auto wipe = [&](int x0, int y0, int x1, int y1) {
        for (int y = std::max(0, y0); y <= std::min(b.height - 1, y1); ++y)
            for (int x = std::max(0, x0); x <= std::min(b.width - 1, x1); ++x)
                ink[static_cast<std::size_t>(y) * b.width + x] = 0;
    };
    for (const Rect& f : frames) {
        erase_icon(ink, b, Rect{f.x + 2, f.y + 2, f.width - 4, f.height - 4}, range);
        const int reach = f.height / 3; // a round corner's pixels lie this far in
        wipe(f.x - 1, f.y - 1, f.right(), f.y + 1);
        wipe(f.x - 1, f.bottom() - 2, f.right(), f.bottom());
        wipe(f.x - 1, f.y - 1, f.x + 1, f.bottom());
        wipe(f.right() - 2, f.y - 1, f.right(), f.bottom());
        // Round corners: what is inked between a side and the strokes' ends, outside the
        // label's rows.
        for (int y = f.y; y < f.bottom(); ++y) {
            if (y > f.y + reach && y < f.bottom() - 1 - reach)
                continue;
            for (int x = f.x; x < f.right(); ++x) {
                if (x > f.x + reach && x < f.right() - 1 - reach)
                    continue;
                const int dy = std::min(y - f.y, f.bottom() - 1 - y);
                const int dx = std::min(x - f.x, f.right() - 1 - x);
                if (dx + dy <= reach)
                    ink[static_cast<std::size_t>(y) * b.width + x] = 0;
            }
        }
    }
}

// An engine box (enlarged pixels, right and bottom exclusive) as the block's own pixels it
// touches.
Rect block_pixels(const Rect& b, int scale, int x0, int y0, int x1, int y1) {
    x0 = std::clamp(x0 / scale, 0, b.width);
    x1 = std::clamp((x1 + scale - 1) / scale, 0, b.width);
    y0 = std::clamp(y0 / scale, 0, b.height);
    y1 = std::clamp((y1 + scale - 1) / scale, 0, b.height);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

// The glyphs of a word, left to right, as runs of inked columns. The engine's own box of a
// glyph can span its neighbours ("1000": the first zero's box covers all three); a terminal's
// glyphs stand apart by a faint column.
std::vector<Rect> glyph_columns(const std::vector<int>& ink, const Rect& b, const Rect& word) {
    std::vector<int> column(static_cast<std::size_t>(std::max(0, word.width)), 0);
    for (int y = word.y; y < word.bottom(); ++y)
        for (int x = word.x; x < word.right(); ++x)
            column[x - word.x] =
                std::max(column[x - word.x], ink[static_cast<std::size_t>(y) * b.width + x]);
    const int peak = column.empty() ? 0 : *std::max_element(column.begin(), column.end());
    std::vector<Rect> runs;
    if (peak <= 0)
        return runs;
    const int on = std::max(1, peak * 35 / 100);
    for (int x = word.x; x < word.right();) {
        if (column[x - word.x] < on) {
            ++x;
            continue;
        }
        const int start = x;
        while (x < word.right() && column[x - word.x] >= on)
            ++x;
        runs.push_back(Rect{start, word.y, x - start, word.height});
    }
    return runs;
}

// The lowest row of columns [x0, x1) between rows top and bottom whose ink reaches `on`, or
// -1.
int lowest_ink_row(const std::vector<int>& ink, const Rect& b, int x0, int x1, int top, int bottom,
                   int on) {
    for (int y = std::min(bottom, b.height) - 1; y >= std::max(0, top); --y)
        for (int x = std::max(0, x0); x < std::min(x1, b.width); ++x)
            if (ink[static_cast<std::size_t>(y) * b.width + x] >= on)
                return y;
    return -1;
}

// A comma reaches below the line's baseline; the engine reads a terminal's period, centred in
// its cell, as one ("notes,txt"). The baseline is where most letters and digits of the line
// (rows [top, bottom) of the block) end. Judged on the ink before the spread.
template <typename Glyph>
void restore_periods(std::vector<Glyph>& glyphs, const std::vector<int>& drawn, const Rect& b,
                     int top, int bottom) {
    top = std::clamp(top, 0, b.height);
    bottom = std::clamp(bottom, 0, b.height);
    int line_peak = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = 0; x < b.width; ++x)
            line_peak = std::max(line_peak, drawn[static_cast<std::size_t>(y) * b.width + x]);
    const int firm = std::max(1, line_peak / 2);
    auto narrow = [&](const Rect& r) { return r.width > 0 && 2 * r.width <= bottom - top; };
    auto lowest = [&](int x0, int x1) {
        return lowest_ink_row(drawn, b, x0, x1, top, bottom, firm);
    };
    std::vector<int> ends;
    for (const Glyph& g : glyphs)
        if (g.text.size() == 1 && std::isalnum(static_cast<unsigned char>(g.text[0])) &&
            std::string_view("gjpqyQ").find(g.text[0]) == std::string_view::npos && narrow(g.box))
            if (const int low = lowest(g.box.x, g.box.right()); low >= 0)
                ends.push_back(low);
    if (ends.size() < 3)
        return;
    std::nth_element(ends.begin(), ends.begin() + ends.size() / 2, ends.end());
    const int baseline = ends[ends.size() / 2];
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        if (glyphs[i].text != ",")
            continue;
        // Its own box, or where that spans its neighbours the columns between theirs, which
        // hold only its ink.
        Rect place = glyphs[i].box;
        if (!narrow(place)) {
            if (i == 0 || i + 1 == glyphs.size() || !narrow(glyphs[i - 1].box) ||
                !narrow(glyphs[i + 1].box))
                continue;
            place.x = glyphs[i - 1].box.right();
            place.width = glyphs[i + 1].box.x - place.x;
            if (place.width <= 0)
                continue;
        }
        const int low = lowest(place.x, place.right());
        if (low >= 0 && low <= baseline)
            glyphs[i].text = ".";
    }
}

// The engine prints the straight quotes of code and terminals as typographic ones; on a
// screen shown to an assistant the straight ones are far more often right.
std::string straight_quotes(const std::string& glyph) {
    if (glyph == "\u201C" || glyph == "\u201D" || glyph == "\u201E")
        return "\"";
    if (glyph == "\u2018" || glyph == "\u2019" || glyph == "\u201A")
        return "'";
    return glyph;
}

// A glyph's box cut out of its block's ink, row by row, as the shape judges take it.
std::vector<int> glyph_patch(const std::vector<int>& ink, const Rect& b, const Rect& box) {
    std::vector<int> patch;
    patch.reserve(static_cast<std::size_t>(box.width) * box.height);
    for (int y = box.y; y < box.bottom(); ++y)
        for (int x = box.x; x < box.right(); ++x)
            patch.push_back(ink[static_cast<std::size_t>(y) * b.width + x]);
    return patch;
}

} // namespace

std::string reshape_digit(const std::string& read, const std::vector<int>& ink, const Rect& b,
                          const Rect& box, bool after_digit, bool before_letter, bool small,
                          bool& borne_out) {
    borne_out = true;
    const bool at_sign = read == "@";
    // In small text a 6 is read as 0 too ("Files.java:3366" as 3306): a zero whose shape says
    // a 6 or an 8 stays as read, unsure.
    if (small && read == "0" && box.width > 0 && box.height > 0) {
        const RoundDigit shape = round_digit_shape(glyph_patch(ink, b, box), box.width, box.height);
        borne_out = shape != RoundDigit::Six && shape != RoundDigit::Eight;
        return read;
    }
    // And a 6 as 5 ("line 16" as 15).
    if (small && read == "5" && box.width > 0 && box.height > 0) {
        borne_out = !closed_lower_left(glyph_patch(ink, b, box), box.width, box.height);
        return read;
    }
    if (read != "6" && read != "8" && !at_sign)
        return read;
    // An @ only next to digits or after a dash ("worker-0"), never inside an address.
    if (at_sign && (!after_digit || before_letter))
        return read;
    borne_out = false;
    if (box.width <= 0 || box.height <= 0)
        return read;
    const std::vector<int> patch = glyph_patch(ink, b, box);
    switch (round_digit_shape(patch, box.width, box.height)) {
    case RoundDigit::Zero:
        // At a screen's own size the engine tells an 8 from a zero; a face's 8 with a full
        // waist does not (Hack's "Files.java:3288" was given back as 3208).
        return !small && read == "8" ? read : "0";
    case RoundDigit::Three:
        return at_sign ? read : "3";
    case RoundDigit::Eight:
        borne_out = read == "8";
        return at_sign ? read : "8";
    case RoundDigit::Six:
        borne_out = read == "6";
        break;
    case RoundDigit::Unknown:
        break;
    }
    return read;
}

namespace {

// Whether glyph i of a line is in a word that also holds a slash or a dot: a path's.
bool in_path(const std::vector<std::string>& glyphs, const std::vector<bool>& starts,
             std::size_t i) {
    std::size_t begin = i;
    while (begin > 0 && !starts[begin])
        --begin;
    for (std::size_t k = begin; k < glyphs.size() && (k == begin || !starts[k]); ++k)
        if (k != i && (glyphs[k] == "/" || glyphs[k] == "."))
            return true;
    return false;
}

// Whether glyph i of a line stands where only a digit can: in the number after a file's name
// and a colon ("Orders.java:8)"), before the word's end, a bracket, a colon or a comma.
bool in_line_number(const std::vector<std::string>& glyphs, const std::vector<bool>& starts,
                    std::size_t i) {
    // An i there is a 1 misread (see read_block).
    auto digit = [&](std::size_t k) {
        return glyphs[k].size() == 1 &&
               (std::isdigit(static_cast<unsigned char>(glyphs[k][0])) || glyphs[k] == "i");
    };
    if (i + 1 < glyphs.size() && !starts[i + 1] && !digit(i + 1) &&
        std::string_view("):,").find(glyphs[i + 1]) == std::string_view::npos)
        return false;
    std::size_t k = i;
    while (k > 0 && !starts[k] && digit(k - 1))
        --k;
    return k >= 2 && !starts[k] && !starts[k - 1] && glyphs[k - 1] == ":" &&
           glyphs[k - 2].size() == 1 && std::isalpha(static_cast<unsigned char>(glyphs[k - 2][0]));
}

// A glyph of a line number read as a round letter ("Orders.java:s", ":é"), given back as the
// digit its shape says where that is a zero, a 3 or an 8; any other reading stays as it was, which
// no place takes for a number.
std::string reshape_letter(const std::string& read, const std::vector<int>& ink, const Rect& b,
                           const Rect& box) {
    static const std::string_view round_letters[] = {"s", "S", "B", "&", "g", "\u00E9", "\u00E8"};
    if (std::find(std::begin(round_letters), std::end(round_letters), read) ==
            std::end(round_letters) ||
        box.width <= 0 || box.height <= 0)
        return read;
    const std::vector<int> patch = glyph_patch(ink, b, box);
    switch (round_digit_shape(patch, box.width, box.height)) {
    case RoundDigit::Zero:
        return "0";
    case RoundDigit::Three:
        return "3";
    case RoundDigit::Eight:
        return "8";
    case RoundDigit::Six:
    case RoundDigit::Unknown:
        break;
    }
    return read;
}

// A glyph the engine reads as e, judged by its shape: a c given back as c, one that is neither
// e nor c (an m in small text) not borne out.
std::string reshape_e(const std::string& read, const std::vector<int>& ink, const Rect& b,
                      const Rect& box, bool& borne_out) {
    borne_out = true;
    if (read != "e" || box.width <= 0 || box.height <= 0)
        return read;
    const std::vector<int> patch = glyph_patch(ink, b, box);
    switch (e_or_c_shape(patch, box.width, box.height)) {
    case OpenLetter::E:
        return read;
    case OpenLetter::C:
        return "c";
    case OpenLetter::Unknown:
        break;
    }
    borne_out = false;
    return read;
}

// Where a glyph stands, for the judgements by its dots.
struct DotContext {
    bool digit_beside = false;   // a digit next to it in its word
    bool letter_beside = false;  // a letter next to it in its word
    bool in_line_number = false; // where only a line number's digit can stand
    int line_top = 0;            // its line's top row, in the block's pixels
    int line_height = 0;
};

// A glyph the engine reads as a dot or a stroke, judged by the parts of its ink one above the
// other (glyph_shape.h) on the block's pixels as drawn: two dots alike are a colon; an undotted
// i among digits is a 1; a small dot over a tall stem read as t, l or (beside a letter) 1, I or
// | is an i; one square dot in the lower half of its line read as a colon or a hyphen is a
// period (a colon's upper dot alone would not be there, and a hyphen is wider than tall). Only
// at a screen's own size: in small text an i's dot and stem blur into two dots alike.
std::string reshape_by_dots(const std::string& read, const std::vector<int>& ink, const Rect& b,
                            const Rect& box, const DotContext& at) {
    static const std::string_view strokes[] = {"i", "1", "l", "!", "|", ";", "t", "I", ":", "-"};
    if (box.width <= 0 || box.height <= 0 ||
        std::find(std::begin(strokes), std::end(strokes), read) == std::end(strokes))
        return read;
    const DotParts parts = dot_parts(glyph_patch(ink, b, box), box.width, box.height);
    const bool stroke =
        read == "i" || read == "1" || read == "l" || read == "!" || read == "|" || read == ";";
    if (stroke && colon_shape(parts))
        return ":";
    if (read == "i" && (at.digit_beside || at.in_line_number) && !dotted(parts))
        return "1";
    const bool stem = read == "t" || read == "l" ||
                      ((read == "1" || read == "I" || read == "|") && at.letter_beside);
    if (stem && i_shape(parts))
        return "i";
    if (read == ":" || read == "-") {
        const std::optional<int> top = lone_dot_top(parts);
        if (top && 2 * (box.y + *top - at.line_top) >= at.line_height)
            return ".";
    }
    return read;
}

// The seam glyph of a word's glyphs [start, end) dropped, where the word has one glyph more
// than runs of ink and the seam's middle falls in the run of the glyph it stands in, and no
// other's. Between digits only: a proportional font's narrow letters (the i of "Permission")
// touch their neighbours' boxes much as a seam does.
template <typename Glyph, typename IsDigit>
bool drop_seam_glyph(std::vector<Glyph>& glyphs, std::size_t start, std::size_t end,
                     const std::vector<Rect>& runs, const IsDigit& is_digit) {
    if (runs.size() + 1 != end - start)
        return false;
    auto run_of = [&](std::size_t i) {
        const int middle = glyphs[i].box.x + glyphs[i].box.width / 2;
        for (std::size_t r = 0; r < runs.size(); ++r)
            if (middle >= runs[r].x && middle < runs[r].right())
                return static_cast<int>(r);
        return -1;
    };
    std::size_t seam = end;
    for (std::size_t i = start + 1; i + 1 < end; ++i) {
        if (!is_digit(glyphs[i - 1].text) || !is_digit(glyphs[i].text) ||
            !is_digit(glyphs[i + 1].text) ||
            !seam_glyph(glyphs[i - 1].box, glyphs[i].box, glyphs[i + 1].box))
            continue;
        const int run = run_of(i);
        if (run < 0 || (run != run_of(i - 1)) == (run != run_of(i + 1)))
            continue;      // in neither neighbour's run, or in both
        bool alone = true; // no glyph but the one it stands in shares the run
        for (std::size_t k = start; k < end; ++k)
            alone = alone && (k == i || run_of(k) != run || k + 1 == i || k == i + 1);
        if (!alone)
            continue;
        if (seam != end)
            return false; // two: which one the ink lacks is not known
        seam = i;
    }
    if (seam == end)
        return false;
    glyphs.erase(glyphs.begin() + static_cast<long>(seam));
    return true;
}

// The ground is the block's most common luma: a block can reach past a dialog's edge onto
// the darker screen around it, so its border rows do not tell. Its chroma likewise.
Ground ground_level(const KeptFrame& f, const Rect& b) {
    auto most = [](const int* histogram) {
        return static_cast<int>(std::max_element(histogram, histogram + 256) - histogram);
    };
    int histogram[256] = {};
    for (int y = b.y; y < b.bottom(); ++y)
        for (int x = b.x; x < b.right(); ++x)
            ++histogram[f.luma[static_cast<std::size_t>(y) * f.width + x]];
    Ground g;
    g.luma = most(histogram);
    const int cw = f.width / 2;
    const int ch = f.height / 2;
    if (f.chroma_u.size() != f.chroma_v.size() ||
        f.chroma_v.size() != static_cast<std::size_t>(cw) * ch)
        return g;
    int us[256] = {};
    int vs[256] = {};
    for (int y = b.y / 2; y < std::min(ch, b.bottom() / 2); ++y)
        for (int x = b.x / 2; x < std::min(cw, b.right() / 2); ++x) {
            ++us[f.chroma_u[static_cast<std::size_t>(y) * cw + x]];
            ++vs[f.chroma_v[static_cast<std::size_t>(y) * cw + x]];
        }
    if (b.height >= 2 && b.width >= 2) {
        g.u = most(us);
        g.v = most(vs);
    }
    return g;
}

bool is_red(const KeptFrame& f, const Rect& r) {
    const int cw = f.width / 2;
    const int ch = f.height / 2;
    long red = 0;
    long n = 0;
    for (int y = r.y / 2; y < std::min(ch, r.bottom() / 2); ++y)
        for (int x = r.x / 2; x < std::min(cw, r.right() / 2); ++x) {
            ++n;
            if (f.chroma_v[static_cast<std::size_t>(y) * cw + x] >= 165)
                ++red;
        }
    return n > 0 && red * 100 >= n * 6;
}

} // namespace

struct OcrReader::Impl {
    tesseract::TessBaseAPI api;
};

OcrReader::OcrReader(const std::string& tessdata_dir) : _impl(std::make_unique<Impl>()) {
    if (_impl->api.Init(tessdata_dir.empty() ? nullptr : tessdata_dir.c_str(), "eng",
                        tesseract::OEM_LSTM_ONLY) != 0)
        throw std::runtime_error("the OCR model (eng) cannot be loaded");
    _impl->api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    // Screen text: no dictionary pressure towards words that are not there.
    _impl->api.SetVariable("load_system_dawg", "0");
    _impl->api.SetVariable("load_freq_dawg", "0");
    _impl->api.SetVariable("debug_file", "/dev/null");
}

OcrReader::~OcrReader() {
    _impl->api.End();
}

bool seam_glyph(const Rect& prev, const Rect& here, const Rect& next) {
    if (here.width <= 0 || here.width >= prev.width || here.width >= next.width)
        return false;
    const int into_prev = prev.right() - here.x;
    const int into_next = here.right() - next.x;
    return into_prev > 0 && into_next >= 0 && 2 * std::max(into_prev, into_next) > here.width;
}

std::vector<bool> cell_word_starts(const std::vector<Rect>& glyphs, std::vector<bool> starts) {
    constexpr std::size_t FEW = 8;   // steps inside words needed to know the pitch
    constexpr int EVEN_PERCENT = 85; // steps within a fifth of the pitch in a monospaced line
    if (glyphs.size() != starts.size())
        return starts;
    auto centre2 = [&](std::size_t i) { return 2 * glyphs[i].x + glyphs[i].width; };
    std::vector<int> steps; // twice the distance between neighbours' centres inside words
    for (std::size_t i = 1; i < glyphs.size(); ++i)
        if (!starts[i])
            steps.push_back(centre2(i) - centre2(i - 1));
    if (steps.size() < FEW)
        return starts;
    std::vector<int> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const int pitch = sorted[sorted.size() / 2];
    if (pitch <= 0)
        return starts;
    const auto even = std::count_if(steps.begin(), steps.end(),
                                    [&](int d) { return 5 * std::abs(d - pitch) <= pitch; });
    if (static_cast<std::size_t>(even) * 100 < steps.size() * EVEN_PERCENT)
        return starts;
    // A box much wider than a cell is the engine's, spanning neighbours, or holds ink the
    // engine did not read (an underscore left out joins its neighbours): such a glyph stands
    // one pitch after the glyph before it in its word, or its place is not known.
    constexpr int UNKNOWN = -1;
    std::vector<int> centres(glyphs.size(), UNKNOWN);
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        if (8 * glyphs[i].width <= 5 * pitch)
            centres[i] = centre2(i);
        else if (i > 0 && !starts[i] && centres[i - 1] != UNKNOWN)
            centres[i] = centres[i - 1] + pitch;
    }
    for (std::size_t i = 1; i < glyphs.size(); ++i)
        if (starts[i] && centres[i] != UNKNOWN && centres[i - 1] != UNKNOWN &&
            2 * (centres[i] - centres[i - 1]) < 3 * pitch)
            starts[i] = false;
    return starts;
}

std::vector<bool> doubled_glyphs(const std::vector<std::string>& glyphs,
                                 const std::vector<Rect>& boxes, const std::vector<bool>& starts,
                                 bool strokes) {
    std::vector<bool> doubled(glyphs.size(), false);
    if (boxes.size() != glyphs.size() || starts.size() != glyphs.size())
        return doubled;
    auto quote = [&](std::size_t i) {
        const std::string q = straight_quotes(glyphs[i]);
        return q == "'" || q == "\"";
    };
    auto point = [&](std::size_t i) { return glyphs[i] == "," || glyphs[i] == "."; };
    auto stroke = [&](std::size_t i) {
        return glyphs[i].size() == 1 &&
               std::string_view("iIl1|").find(glyphs[i][0]) != std::string_view::npos;
    };
    for (std::size_t i = 1; i < glyphs.size(); ++i) {
        const Rect& a = boxes[i - 1];
        const Rect& b = boxes[i];
        const bool pair = (quote(i - 1) && quote(i)) || (point(i - 1) && point(i)) ||
                          (strokes && stroke(i - 1) && stroke(i));
        if (starts[i] || !pair || a.width <= 0 || b.width <= 0)
            continue;
        // Columns both boxes cover: at least half of the narrower one.
        const int shared = std::min(a.right(), b.right()) - std::max(a.x, b.x);
        if (2 * shared >= std::min(a.width, b.width))
            doubled[i] = true;
    }
    return doubled;
}

std::vector<bool> stroke_doubts(const std::vector<std::string>& glyphs,
                                const std::vector<bool>& starts) {
    std::vector<bool> doubt(glyphs.size(), false);
    if (starts.size() != glyphs.size())
        return doubt;
    auto is = [&](std::size_t i, std::string_view set) {
        return i < glyphs.size() && glyphs[i].size() == 1 &&
               set.find(glyphs[i][0]) != std::string_view::npos;
    };
    auto letter = [&](std::size_t i) {
        return i < glyphs.size() && glyphs[i].size() == 1 &&
               std::isalpha(static_cast<unsigned char>(glyphs[i][0]));
    };
    auto small = [&](std::size_t i) {
        return i < glyphs.size() && glyphs[i].size() == 1 &&
               std::islower(static_cast<unsigned char>(glyphs[i][0]));
    };
    // Whether glyph i is in the same word as the one before it.
    auto joined = [&](std::size_t i) { return i > 0 && i < glyphs.size() && !starts[i]; };
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        if (is(i, "IL") && joined(i + 1) && is(i + 1, "IL") && joined(i + 2) && small(i + 2))
            doubt[i] = doubt[i + 1] = true;
        if (is(i, "|\\") && joined(i) && letter(i - 1) && joined(i + 1) && letter(i + 1))
            doubt[i] = true;
        // A one or a zero starting a folder's name before small letters: an l or an o
        // ("/usr/1ib/").
        if (is(i, "01") && i > 0 && is(i - 1, "/\\") && joined(i) && joined(i + 1) && small(i + 1))
            doubt[i] = true;
        // A zero between capitals: an O ("JS0MPecodeError").
        if (is(i, "0") && joined(i) && joined(i + 1) &&
            std::isupper(static_cast<unsigned char>(glyphs[i - 1][0])) &&
            std::isupper(static_cast<unsigned char>(glyphs[i + 1][0])))
            doubt[i] = true;
        // A zero or a one alone among letters, beside a one-stroke or round letter: the
        // engine's reading of "IO" in small text ("translateTol0Exception").
        if (is(i, "01") && joined(i) && letter(i - 1) && joined(i + 1) && letter(i + 1))
            for (const std::size_t beside : {i - 1, i + 1})
                if (is(beside, "lIOo"))
                    doubt[i] = doubt[beside] = true;
    }
    return doubt;
}

// Four numbers and a port are an address, and no list of numbers is written so.
std::string dotted_addresses(const std::string& text) {
    static const std::regex address(
        R"(\b[0-9]{1,3}[.,][0-9]{1,3}[.,][0-9]{1,3}[.,][0-9]{1,3}(?=:[0-9]))");
    std::string out = text;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), address);
         it != std::sregex_iterator(); ++it)
        if (it->str().find('.') != std::string::npos)
            std::replace(out.begin() + it->position(), out.begin() + it->position() + it->length(),
                         ',', '.');
    return out;
}

std::vector<bool> lost_period_doubts(const std::string& text) {
    // Long enough to be rare as a word's end; "log" is not ("syslog", "dialog").
    constexpr std::string_view EXTENSIONS[] = {"pdf",  "ods", "odt",  "odp",  "docx", "xlsx",
                                               "pptx", "csv", "json", "yaml", "toml", "html",
                                               "xml",  "txt", "java", "cpp",  "hpp"};
    constexpr std::size_t SHORTEST_STEM = 2;
    std::vector<bool> doubts(text.size(), false);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        // The word without what closes a path in a sentence or a message.
        std::size_t last = end;
        while (last > start &&
               std::string_view(":;,.)]'\"").find(text[last - 1]) != std::string_view::npos)
            --last;
        const std::size_t slash = text.find_last_of('/', last == 0 ? 0 : last - 1);
        if (slash != std::string::npos && slash >= start && slash + 1 < last) {
            const std::string_view name =
                std::string_view(text).substr(slash + 1, last - slash - 1);
            for (const std::string_view ext : EXTENSIONS) {
                if (name.find('.') != std::string_view::npos ||
                    name.size() < ext.size() + SHORTEST_STEM || !name.ends_with(ext) ||
                    !std::isalnum(static_cast<unsigned char>(name[name.size() - ext.size() - 1])))
                    continue;
                std::fill(doubts.begin() + static_cast<long>(slash + 1),
                          doubts.begin() + static_cast<long>(last), true);
                break;
            }
        }
        start = end + 1;
    }
    return doubts;
}

int upscale_for(int row_height) {
    return row_height > 0 && row_height >= TALL_ROW ? 2 : 3;
}

std::vector<OcrLine> OcrReader::read_block(const KeptFrame& frame, const Rect& block,
                                           int row_height, const Rect& levels) {
    // A few rows of a block read alone look as they do in the whole block: measured on their
    // own, the test recording's prompt and traceback lines were misread.
    const int scale = upscale_for(row_height);
    const Rect& whole = levels.width > 0 && levels.height > 0 ? levels : block;
    const Ground ground = ground_level(frame, whole);
    std::vector<int> ink = ink_of(frame, block, ground);
    erase_block_cursors(ink, block);
    const std::vector<int> whole_ink =
        &whole == &block ? std::vector<int>{} : ink_of(frame, whole, ground);
    const std::vector<int>& contrast = whole_ink.empty() ? ink : whole_ink;
    const int range = contrast.empty() ? 1 : *std::max_element(contrast.begin(), contrast.end());
    erase_frames(ink, block, range);
    // The shape checks judge a glyph as drawn: the spread closes the top of a 6's opening.
    const std::vector<int> drawn = ink;
    // After that copy: a comma is told from a period against the line's darkest ink, which a
    // window's side has set so far (wiped there too, a 960-px traceback's commas read as periods).
    erase_rules(ink, block, whole_ink.empty() ? drawn : whole_ink, whole, row_height, range);
    if (scale < 3)
        ink = spread_rows(ink, block);
    const std::vector<std::uint8_t> image = upscale(ink, block, scale, range);
    auto& api = _impl->api;
    api.SetImage(image.data(), block.width * scale, block.height * scale, 1, block.width * scale);
    api.SetSourceResolution(140);
    std::vector<OcrLine> lines;
    if (api.Recognize(nullptr) != 0)
        return lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it)
        return lines;
    // Text this small is where the engine misreads with confidence: at 960 px it reads a dotted
    // zero, a 6 and an 8 all as 6, and its own confidence is as low for words read right
    // (./deploy.sh, main.rs:14) as for misread ones, so it tells nothing here. A round digit
    // whose shape does not bear out what the engine read is a guess, marked unsure.
    const bool small = scale >= 3;
    // Glyph by glyph, so that the digits the engine confuses can be judged by their shape.
    struct Glyph {
        std::string text;
        Rect box;                 // in the block's pixels
        bool starts_word = false; // the line's first glyph too
        Rect word;                // the word's box, on its first glyph
    };
    auto engine_box = [&](tesseract::PageIteratorLevel level) {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        it->BoundingBox(level, &x0, &y0, &x1, &y1);
        return block_pixels(block, scale, x0, y0, x1, y1);
    };
    std::vector<Glyph> glyphs;
    OcrLine line;
    auto is_digit = [](const std::string& s) {
        return s.size() == 1 && s[0] >= '0' && s[0] <= '9';
    };
    auto is_letter = [](const std::string& s) {
        return s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0]));
    };
    auto finish_line = [&] {
        // Where a word's glyphs stand apart, one run of ink each, the runs are their boxes.
        for (std::size_t start = 0; start < glyphs.size();) {
            std::size_t end = start + 1;
            while (end < glyphs.size() && !glyphs[end].starts_word)
                ++end;
            const std::vector<Rect> runs = glyph_columns(ink, block, glyphs[start].word);
            // One glyph more than the ink shows, and one of them a seam: the engine read it
            // twice.
            if (drop_seam_glyph(glyphs, start, end, runs, is_digit))
                --end;
            if (runs.size() == end - start)
                for (std::size_t i = start; i < end; ++i)
                    glyphs[i].box = runs[i - start];
            start = end;
        }
        {
            std::vector<std::string> read;
            std::vector<Rect> read_boxes;
            std::vector<bool> read_starts;
            for (const Glyph& g : glyphs) {
                read.push_back(g.text);
                read_boxes.push_back(g.box);
                read_starts.push_back(g.starts_word);
            }
            // In small text the engine's boxes overlap where it read two strokes right.
            const std::vector<bool> doubled =
                doubled_glyphs(read, read_boxes, read_starts, /*strokes=*/!small);
            for (std::size_t i = glyphs.size(); i-- > 0;)
                if (doubled[i]) {
                    // A point read as both: a period, whose dot a comma's stroke would
                    // have shown below it.
                    if (glyphs[i].text == ".")
                        glyphs[i - 1].text = ".";
                    // A stroke read as two, over both boxes: a digit among digits, else a
                    // letter, where either reading was one.
                    if (glyphs[i].text.size() == 1 &&
                        std::isalnum(static_cast<unsigned char>(glyphs[i].text[0]))) {
                        const bool among_digits =
                            (i >= 2 && !glyphs[i - 1].starts_word &&
                             is_digit(glyphs[i - 2].text)) ||
                            (i + 1 < glyphs.size() && !glyphs[i + 1].starts_word &&
                             is_digit(glyphs[i + 1].text));
                        if (is_digit(glyphs[i].text) == among_digits)
                            glyphs[i - 1].text = glyphs[i].text;
                        glyphs[i - 1].box = united(glyphs[i - 1].box, glyphs[i].box);
                    }
                    glyphs.erase(glyphs.begin() + static_cast<long>(i));
                }
        }
        std::vector<Rect> boxes;
        std::vector<bool> starts;
        for (const Glyph& g : glyphs) {
            boxes.push_back(g.box);
            starts.push_back(g.starts_word);
        }
        starts = cell_word_starts(boxes, std::move(starts));
        for (std::size_t i = 1; i < glyphs.size(); ++i)
            glyphs[i].starts_word = starts[i];
        restore_periods(glyphs, drawn, block, line.box.y - block.y, line.box.bottom() - block.y);
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < glyphs.size(); ++i)
            texts.push_back(glyphs[i].text);
        const std::vector<bool> doubts = stroke_doubts(texts, starts);
        std::string text;
        std::vector<bool> unsure;
        std::vector<std::size_t> at; // where each glyph stands in the text
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            Glyph& g = glyphs[i];
            bool reshaped = false;
            if (in_line_number(texts, starts, i)) {
                std::string digit = reshape_letter(g.text, drawn, block, g.box);
                // In small text a 1 there is read as a stroke letter ("main.rs:i4:22"): a
                // guess, marked unsure, but the place is still one.
                if (small && (g.text == "i" || g.text == "l" || g.text == "I" || g.text == "|"))
                    digit = "1";
                reshaped = digit != g.text;
                g.text = std::move(digit);
            }
            const bool after_digit =
                !g.starts_word && (is_digit(glyphs[i - 1].text) || glyphs[i - 1].text == "-");
            const bool before_letter = i + 1 < glyphs.size() && !glyphs[i + 1].starts_word &&
                                       is_letter(glyphs[i + 1].text);
            bool borne_out = true;
            g.text = reshape_digit(g.text, drawn, block, g.box, after_digit, before_letter, small,
                                   borne_out);
            bool letter_borne_out = true;
            g.text = reshape_e(g.text, drawn, block, g.box, letter_borne_out);
            if (g.text == "f" && in_path(texts, starts, i) &&
                slash_shape(glyph_patch(drawn, block, g.box), g.box.width, g.box.height))
                g.text = "/";
            if (!small) {
                const auto beside = [&](auto is) {
                    return (!g.starts_word && is(glyphs[i - 1].text)) ||
                           (i + 1 < glyphs.size() && !glyphs[i + 1].starts_word &&
                            is(glyphs[i + 1].text));
                };
                g.text = reshape_by_dots(
                    g.text, drawn, block, g.box,
                    {.digit_beside = beside(is_digit),
                     .letter_beside = beside(is_letter),
                     .in_line_number = g.text == "i" && in_line_number(texts, starts, i),
                     .line_top = line.box.y - block.y,
                     .line_height = line.box.height});
            }
            texts[i] = g.text; // what later glyphs' judgements see
            if (g.starts_word && !text.empty()) {
                text += ' ';
                unsure.push_back(false);
            }
            const std::string glyph = straight_quotes(g.text);
            at.push_back(text.size());
            text += glyph;
            // In small text an e's bar can blur into its sides; only a c's shape tells there.
            unsure.insert(unsure.end(), glyph.size(),
                          (small && (!borne_out || reshaped)) || doubts[i] ||
                              (!small && !letter_borne_out));
        }
        // And as the shapes left them ("/usr/11b/" whose second 1 had an i's dot).
        const std::vector<bool> settled_doubts = stroke_doubts(texts, starts);
        for (std::size_t i = 0; i < glyphs.size(); ++i)
            if (settled_doubts[i] && !doubts[i])
                std::fill_n(unsure.begin() + static_cast<long>(at[i]),
                            straight_quotes(glyphs[i].text).size(), true);
        glyphs.clear();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        text = dotted_addresses(text); // the same length: the marks keep their places
        unsure.resize(text.size());
        if (small) {
            const std::vector<bool> lost = lost_period_doubts(text);
            for (std::size_t k = 0; k < text.size(); ++k)
                unsure[k] = unsure[k] || lost[k];
        }
        if (!text.empty()) {
            line.text = std::move(text);
            if (std::find(unsure.begin(), unsure.end(), true) != unsure.end())
                line.unsure = std::move(unsure);
            line.red = is_red(frame, line.box);
            lines.push_back(std::move(line));
        }
        line = OcrLine{};
    };
    do {
        if (it->Empty(tesseract::RIL_SYMBOL))
            continue;
        if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
            finish_line();
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            it->BoundingBox(tesseract::RIL_TEXTLINE, &x0, &y0, &x1, &y1);
            line.confidence = it->Confidence(tesseract::RIL_TEXTLINE);
            line.box = Rect{block.x + x0 / scale, block.y + y0 / scale, (x1 - x0) / scale,
                            (y1 - y0) / scale};
        }
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        if (!text)
            continue;
        Glyph g;
        g.text = text.get();
        g.starts_word = it->IsAtBeginningOf(tesseract::RIL_WORD) || glyphs.empty();
        if (g.starts_word)
            g.word = engine_box(tesseract::RIL_WORD);
        g.box = engine_box(tesseract::RIL_SYMBOL);
        glyphs.push_back(std::move(g));
    } while (it->Next(tesseract::RIL_SYMBOL));
    finish_line();
    api.Clear();
    return lines;
}

} // namespace korvel::analyzer
