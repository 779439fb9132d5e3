#include "analyzer/pipeline/glyph_shape.h"

#include <algorithm>

namespace korvel::analyzer {

namespace {

// Measured on glyphs of a 960-px recording: the closed right side of a zero carries as much
// ink as the left (ratio ~1.0), a 6's open one under half (~0.4); the outermost columns of a
// zero carry their full ink at the middle, an 8's about half of it.
constexpr int CLOSED_PERCENT = 70;
constexpr int FULL_MIDDLE_PERCENT = 80;
// An outermost column with under this share of the ink of the column inside it is smoothing,
// not the glyph's side (about 20 % beside an 8's narrower upper loop, 40 % and more beside a
// 6's open side).
constexpr int FAINT_EDGE_PERCENT = 25;
// In a narrower glyph the column inside an edge is its middle, not a side.
constexpr int WIDE_ENOUGH = 7;

} // namespace

RoundDigit round_digit_shape(const std::vector<int>& ink, int width, int height) {
    if (width <= 0 || height <= 0 || ink.size() != static_cast<std::size_t>(width) * height)
        return RoundDigit::Unknown;
    auto at = [&](int x, int y) { return ink[static_cast<std::size_t>(y) * width + x]; };
    const int peak = *std::max_element(ink.begin(), ink.end());
    if (peak <= 0)
        return RoundDigit::Unknown;
    // The glyph's own box: the faint edges of neighbouring glyphs stay outside it.
    const int on = std::max(1, peak * 35 / 100);
    int x0 = width, x1 = -1, y0 = height, y1 = -1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (at(x, y) >= on) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    const int w = x1 - x0 + 1;
    const int h = y1 - y0 + 1;
    // Too small to judge, or wider than a digit (two glyphs taken as one).
    if (w < 3 || h < 5 || w * 10 > h * 8)
        return RoundDigit::Unknown;

    // A side's outermost column can be no more than the smoothing of a wider part below (an
    // 8's lower loop reaches past its upper one): the column inside it is that side's stroke.
    auto column = [&](int x) {
        long sum = 0;
        for (int y = y0; y <= y1; ++y)
            sum += at(x, y);
        return sum;
    };
    auto stroke = [&](int edge, int inward) {
        const int inner = edge + inward;
        if (w >= WIDE_ENOUGH && column(edge) * 100 < column(inner) * FAINT_EDGE_PERCENT)
            return inner;
        return edge;
    };
    const int left_x = stroke(x0, 1);
    const int right_x = stroke(x1, -1);
    long left = 0;
    long right = 0;
    for (int y = y0 + h * 12 / 100; y <= y0 + h * 38 / 100; ++y) {
        left += at(left_x, y);
        right += at(right_x, y);
    }
    if (left <= 0)
        return RoundDigit::Unknown;
    if (right * 100 < left * CLOSED_PERCENT)
        return RoundDigit::Six;
    // An 8 narrows at its middle: its outermost columns carry little ink there. A zero's
    // sides run on through the middle as strongly as anywhere.
    int side_peak = 0;
    for (int y = y0; y <= y1; ++y)
        side_peak = std::max(side_peak, at(x0, y) + at(x1, y));
    int middle = 0;
    for (int y = y0 + h * 45 / 100; y <= y0 + h * 55 / 100; ++y)
        middle = std::max(middle, at(x0, y) + at(x1, y));
    return middle * 100 >= side_peak * FULL_MIDDLE_PERCENT ? RoundDigit::Zero : RoundDigit::Eight;
}

} // namespace korvel::analyzer
