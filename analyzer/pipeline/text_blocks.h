#pragma once

#include <cstdint>
#include <vector>

namespace korvel::analyzer {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

// The smallest rectangle holding both.
inline Rect united(const Rect& a, const Rect& b) {
    const int x = a.x < b.x ? a.x : b.x;
    const int y = a.y < b.y ? a.y : b.y;
    const int right = a.right() > b.right() ? a.right() : b.right();
    const int bottom = a.bottom() > b.bottom() ? a.bottom() : b.bottom();
    return {x, y, right - x, bottom - y};
}

// Regions of a luma picture that look like text: dense short edges, merged along lines and
// across tightly spaced lines. Each block is read on its own, upscaled; reading the whole
// picture with the engine's own page layout finds far fewer words at recording size.
std::vector<Rect> find_text_blocks(const std::uint8_t* luma, int width, int height, int stride);

} // namespace korvel::analyzer
