#include "analyzer/pipeline/glyph_shape.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvel::analyzer {

namespace {

// Measured on glyphs of a 960-px recording: the closed right side of a zero carries as much
// ink as the left (ratio ~1.0), a 6's open one under half (~0.4); the outermost columns of a
// zero carry their full ink at the middle, an 8's about half of it.
constexpr int CLOSED_PERCENT = 70;
constexpr int FULL_MIDDLE_PERCENT = 80;
// A row where the right side has under this share of the left side's ink is open (a 6's
// opening below its hook: 0-20 %; a zero's sides: 70 % and more).
constexpr int OPEN_PERCENT = 35;
// A 6's lower left side carries 85 % of the glyph's peak ink and more at 960 px; a 5's
// opening there under 15 %.
constexpr int CLOSED_SIDE_PERCENT = 40;
// In a narrower glyph the column inside an edge is its middle, not a side.
constexpr int WIDE_ENOUGH = 7;

// The glyph's own box in a patch: the pixels of at least 35 % of the patch's peak ink, so the
// faint edges of neighbouring glyphs stay outside it. Empty (x1 < x0) for a patch with no ink or
// of the wrong size.
struct InkBox {
    int peak = 0;
    int on = 1;
    int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

InkBox ink_box(const std::vector<int>& ink, int width, int height) {
    InkBox b;
    if (width <= 0 || height <= 0 || ink.size() != static_cast<std::size_t>(width) * height)
        return b;
    b.peak = *std::max_element(ink.begin(), ink.end());
    if (b.peak <= 0)
        return b;
    b.on = std::max(1, b.peak * 35 / 100);
    b.x0 = width;
    b.y0 = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (ink[static_cast<std::size_t>(y) * width + x] >= b.on) {
                b.x0 = std::min(b.x0, x);
                b.x1 = std::max(b.x1, x);
                b.y0 = std::min(b.y0, y);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

// A side's ink in row y of a glyph's box: from `from` columns wide on, the firmer of its
// outermost two columns on that side (the side's stroke can lie in the column inside), else
// the outermost one.
int side_ink(const std::vector<int>& ink, int width, const InkBox& box, int y, bool left,
             int from) {
    const int x = left ? box.x0 : box.x1;
    const int outer = ink[static_cast<std::size_t>(y) * width + x];
    if (box.width() < from)
        return outer;
    return std::max(outer, ink[static_cast<std::size_t>(y) * width + (left ? x + 1 : x - 1)]);
}

// From this width a side is judged on two columns where a glyph's upper part is open too.
constexpr int TWO_COLUMNS = 5;

} // namespace

RoundDigit round_digit_shape(const std::vector<int>& ink, int width, int height) {
    const InkBox box = ink_box(ink, width, height);
    if (box.peak <= 0)
        return RoundDigit::Unknown;
    const int peak = box.peak;
    const int y0 = box.y0, y1 = box.y1;
    const int w = box.width();
    const int h = box.height();
    // Too small to judge, or wider than a digit (two glyphs taken as one).
    if (w < 3 || h < 5 || w * 10 > h * 8)
        return RoundDigit::Unknown;

    // A side's ink in a row. In a wide glyph the side's stroke can lie in the column inside
    // the outermost one, which then holds only smoothing: of a wider part below (an 8's lower
    // loop reaches past its upper one), or of a glyph drawn at a fractional position. So the
    // side is the firmer of the outermost two columns.
    const bool wide = w >= WIDE_ENOUGH;
    auto left_at = [&](int y) { return side_ink(ink, width, box, y, true, WIDE_ENOUGH); };
    auto right_at = [&](int y) { return side_ink(ink, width, box, y, false, WIDE_ENOUGH); };
    // Where the upper part is open, the firmer of the outermost two columns: an 8's lower
    // loop can reach a column past its upper one in a narrow face too (9 pt), and a 6's
    // opening leaves both empty.
    auto left_side = [&](int y) { return side_ink(ink, width, box, y, true, TWO_COLUMNS); };
    auto right_side = [&](int y) { return side_ink(ink, width, box, y, false, TWO_COLUMNS); };
    {
        // Rows from a fifth to seven tenths of the height with a firm side (half the peak):
        // an 8's left side is firm in all of them but its waist, a 3's only where its lower
        // bowl turns back (Liberation Mono's "5432" read "5482").
        int rows = 0;
        int left_firm = 0;
        int right_firm = 0;
        for (int y = y0 + h * 20 / 100; y <= y0 + h * 70 / 100; ++y) {
            ++rows;
            left_firm += 2 * left_side(y) >= peak ? 1 : 0;
            right_firm += 2 * right_side(y) >= peak ? 1 : 0;
        }
        if (rows >= 4 && 3 * left_firm < rows && 3 * right_firm >= 2 * rows)
            return RoundDigit::Three;
    }
    long left = 0;
    long right = 0;
    for (int y = y0 + h * 12 / 100; y <= y0 + h * 38 / 100; ++y) {
        left += left_side(y);
        right += right_side(y);
    }
    if (left <= 0)
        return RoundDigit::Unknown;
    if (right * 100 < left * CLOSED_PERCENT)
        return RoundDigit::Six;
    // A 6's hook can reach down its right side into that band (a large or bold face): its
    // opening is then a row below the hook where the left side is firm and the right empty.
    if (wide)
        for (int y = y0 + h * 15 / 100; y <= y0 + h * 45 / 100; ++y)
            if (2 * left_at(y) >= peak && right_at(y) * 100 < left_at(y) * OPEN_PERCENT)
                return RoundDigit::Six;
    // An 8 narrows at its waist: its sides carry little ink there. A zero's sides run on from
    // its upper to its lower curve as strongly as anywhere.
    int side_peak = 0;
    for (int y = y0; y <= y1; ++y)
        side_peak = std::max(side_peak, left_at(y) + right_at(y));
    int middle = 0;
    if (wide) {
        // The narrowest row between a third and three fifths of the height: a bold 8's waist
        // lies above the middle.
        middle = side_peak;
        for (int y = y0 + h * 30 / 100; y <= y0 + h * 60 / 100; ++y)
            middle = std::min(middle, left_at(y) + right_at(y));
    } else {
        for (int y = y0 + h * 45 / 100; y <= y0 + h * 55 / 100; ++y)
            middle = std::max(middle, left_at(y) + right_at(y));
    }
    return middle * 100 >= side_peak * FULL_MIDDLE_PERCENT ? RoundDigit::Zero : RoundDigit::Eight;
}

bool closed_lower_left(const std::vector<int>& ink, int width, int height) {
    const InkBox box = ink_box(ink, width, height);
    if (box.peak <= 0 || box.width() < 3 || box.height() < 5)
        return false;
    // The left side from the middle down to the bottom curve: a 5's opening there is a row
    // or two with next to no ink (Liberation's 15 left a single such row at 960 px).
    int rows = 0;
    for (int y = box.y0 + box.height() * 55 / 100; y <= box.y0 + box.height() * 80 / 100; ++y) {
        const int side = side_ink(ink, width, box, y, true, TWO_COLUMNS);
        if (side * 100 < box.peak * CLOSED_SIDE_PERCENT)
            return false;
        ++rows;
    }
    return rows >= 2;
}

OpenLetter e_or_c_shape(const std::vector<int>& ink, int width, int height) {
    const InkBox box = ink_box(ink, width, height);
    if (box.peak <= 0)
        return OpenLetter::Unknown;
    auto at = [&](int x, int y) { return ink[static_cast<std::size_t>(y) * width + x]; };
    const int peak = box.peak;
    const int on = box.on;
    const int x0 = box.x0, x1 = box.x1, y0 = box.y0;
    const int w = box.width();
    const int h = box.height();
    if (w < 3 || h < 4)
        return OpenLetter::Unknown;
    // The bar: a row of the middle band inked across nearly the whole width.
    for (int y = y0 + h * 25 / 100; y <= y0 + h * 70 / 100; ++y) {
        int inked = 0;
        for (int x = x0; x <= x1; ++x)
            inked += at(x, y) >= on ? 1 : 0;
        if (inked * 4 >= w * 3)
            return OpenLetter::E;
    }
    // No bar: a c only where right of its left stroke the middle rows hold next to nothing
    // (faint ink there may be a bar drawn thin; an m's stems are firm).
    const int faint = std::max(1, peak * 20 / 100);
    const int stroke = w >= WIDE_ENOUGH ? 2 : 1;
    for (int y = y0 + h * 35 / 100; y <= y0 + h * 65 / 100; ++y)
        for (int x = x0 + stroke + 1; x <= x1; ++x)
            if (at(x, y) >= faint)
                return OpenLetter::Unknown;
    return OpenLetter::C;
}

bool slash_shape(const std::vector<int>& ink, int width, int height) {
    const InkBox box = ink_box(ink, width, height);
    if (box.peak <= 0 || box.height() < 6)
        return false;
    // The stroke row by row down from its top, in each row the run of firm ink (half the
    // peak) next to where it was in the row above: a neighbour's ink that a kerned box takes
    // in stands apart from it. An f's bar makes its run as wide as the glyph, its stem runs
    // straight down.
    const int firm = std::max(1, box.peak / 2);
    std::vector<double> centres;
    for (int y = box.y0; y <= box.y1; ++y) {
        double best = -1;
        int best_width = 0;
        for (int x = box.x0; x <= box.x1;) {
            if (ink[static_cast<std::size_t>(y) * width + x] < firm) {
                ++x;
                continue;
            }
            int end = x;
            while (end <= box.x1 && ink[static_cast<std::size_t>(y) * width + end] >= firm)
                ++end;
            const double centre = (x + end - 1) / 2.0;
            if (best < 0 ||
                (!centres.empty() &&
                 std::abs(centre - centres.back()) < std::abs(best - centres.back())) ||
                (centres.empty() && centre > best))
                best = centre, best_width = end - x;
            x = end;
        }
        if (best < 0)
            continue;
        if (best_width > 2 || (!centres.empty() && std::abs(best - centres.back()) > 1.5))
            return false;
        centres.push_back(best);
    }
    if (centres.size() < 6 || 10 * static_cast<int>(centres.size()) < 7 * box.height())
        return false;
    for (std::size_t i = 1; i < centres.size(); ++i)
        if (centres[i] > centres[i - 1] + 0.5)
            return false;
    return centres.front() - centres.back() >= 2.0;
}

DotParts dot_parts(const std::vector<int>& ink, int width, int height) {
    DotParts d;
    const InkBox box = ink_box(ink, width, height);
    if (box.peak <= 0)
        return d;
    d.top = box.y0;
    d.width = box.width();
    d.height = box.height();
    const int firm = std::max(1, box.peak / 2);
    for (int y = box.y0; y <= box.y1; ++y) {
        bool inked = false;
        for (int x = box.x0; x <= box.x1 && !inked; ++x)
            inked = ink[static_cast<std::size_t>(y) * width + x] >= firm;
        if (!inked)
            continue;
        if (!d.parts.empty() && d.parts.back().first + d.parts.back().second == y)
            ++d.parts.back().second;
        else
            d.parts.push_back({y, 1});
    }
    return d;
}

bool colon_shape(const DotParts& d) {
    if (d.parts.size() != 2 || d.height < 4)
        return false;
    // Two dots alike, each well under half the glyph's height: an i's stem is most of it.
    const int upper = d.parts[0].second;
    const int lower = d.parts[1].second;
    return std::abs(upper - lower) <= 1 && 5 * std::max(upper, lower) <= 2 * d.height;
}

std::optional<int> lone_dot_top(const DotParts& d) {
    if (d.parts.size() != 1 || d.height > d.width + 1 || d.width > d.height + 1)
        return std::nullopt;
    return d.top;
}

bool dotted(const DotParts& d) {
    return d.parts.size() >= 2;
}

bool i_shape(const DotParts& d) {
    if (d.parts.size() != 2 || d.height < 6)
        return false;
    // The stem three times the dot's height at least: a semicolon's tail is shorter.
    const int dot = d.parts[0].second;
    const int stem = d.parts[1].second;
    return 3 * dot <= d.height && 2 * stem >= d.height && stem >= 3 * dot;
}

} // namespace korvel::analyzer
