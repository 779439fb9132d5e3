/*
 * Finds text by reducing the picture to a coarse grid of cells, marking those with many sharp luma
 * steps, and growing the marks into regions. Small gaps are closed first along rows and then down
 * columns, so letters, words and nearby lines fuse. A flood fill then collects each connected
 * region, whose bounds are scaled back to pixels, padded and clipped to the picture. Blocks come
 * out in the order the row-by-row scan first meets them.
 */
#include "analyzer/pipeline/text_blocks.h"

#include <algorithm>
#include <cstdlib>

namespace korvel::analyzer {

namespace {

constexpr int CELL = 4;      // pixels per side of a mask cell
constexpr int EDGE = 24;     // luma step that counts as a glyph edge
// Out of the 16 pixels in a cell.
constexpr int MIN_EDGES = 3; // edges in a cell that make it a text cell
constexpr int GAP_X = 3;     // cells bridged along a line (a word space)
constexpr int GAP_Y = 1;     // cells bridged between lines
constexpr int PAD = 3;       // pixels added around a block

// Fills gaps in place, but only between two set cells, so the margins of a row stay empty. With a
// gap of 3, cells 2 and 6 are joined by filling 3 to 5, while cells 2 and 7 stay apart.
void close_runs_x(std::vector<std::uint8_t>& m, int cols, int rows, int gap) {
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* row = m.data() + static_cast<std::size_t>(r) * cols;
        int last = -1;
        for (int c = 0; c < cols; ++c) {
            if (!row[c])
                continue;
            if (last >= 0 && c - last - 1 <= gap)
                std::fill(row + last + 1, row + c, std::uint8_t{1});
            last = c;
        }
    }
}

void close_runs_y(std::vector<std::uint8_t>& m, int cols, int rows, int gap) {
    for (int c = 0; c < cols; ++c) {
        int last = -1;
        for (int r = 0; r < rows; ++r) {
            if (!m[static_cast<std::size_t>(r) * cols + c])
                continue;
            if (last >= 0 && r - last - 1 <= gap)
                for (int k = last + 1; k < r; ++k)
                    m[static_cast<std::size_t>(k) * cols + c] = 1;
            last = r;
        }
    }
}

} // namespace

std::vector<Rect> find_text_blocks(const std::uint8_t* luma, int width, int height, int stride) {
    // Division drops partial cells: at a width of 1366 there are 341 columns, and the last 2
    // pixels belong to none.
    const int cols = width / CELL;
    const int rows = height / CELL;
    if (cols <= 0 || rows <= 0)
        return {};
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(cols) * rows, 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int edges = 0;
            // Each pixel is compared with its right and lower neighbours, hence the extra bounds
            // that keep both reads inside the picture. A pixel with both steps counts once.
            for (int y = r * CELL; y < (r + 1) * CELL && y + 1 < height; ++y) {
                const std::uint8_t* p = luma + static_cast<std::ptrdiff_t>(y) * stride;
                const std::uint8_t* q = p + stride;
                for (int x = c * CELL; x < (c + 1) * CELL && x + 1 < width; ++x)
                    if (std::abs(p[x + 1] - p[x]) >= EDGE || std::abs(q[x] - p[x]) >= EDGE)
                        ++edges;
            }
            mask[static_cast<std::size_t>(r) * cols + c] = edges >= MIN_EDGES;
        }
    }
    close_runs_x(mask, cols, rows, GAP_X);
    close_runs_y(mask, cols, rows, GAP_Y);

    // Connected components (4-neighbour) by flood fill with an explicit stack.
    std::vector<int> label(mask.size(), -1);
    std::vector<Rect> blocks;
    std::vector<int> stack;
    for (int start = 0; start < static_cast<int>(mask.size()); ++start) {
        // The label doubles as the visited mark, so a region is started only from its first cell
        // in scan order.
        if (!mask[start] || label[start] >= 0)
            continue;
        // Inverted bounds let the first cell popped set all four.
        int x0 = cols, y0 = rows, x1 = -1, y1 = -1;
        stack.assign(1, start);
        label[start] = static_cast<int>(blocks.size());
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            const int r = i / cols;
            const int c = i % cols;
            x0 = std::min(x0, c);
            x1 = std::max(x1, c);
            y0 = std::min(y0, r);
            y1 = std::max(y1, r);
            // The column tests stop a step left or right from wrapping into the neighbouring row;
            // -1 marks a neighbour outside the grid.
            const int next[4] = {c > 0 ? i - 1 : -1, c + 1 < cols ? i + 1 : -1,
                                 r > 0 ? i - cols : -1, r + 1 < rows ? i + cols : -1};
            for (int n : next)
                if (n >= 0 && mask[n] && label[n] < 0) {
                    // Labelled when pushed, not when popped, so no cell is stacked twice.
                    label[n] = label[start];
                    stack.push_back(n);
                }
        }
        Rect b{x0 * CELL - PAD, y0 * CELL - PAD, (x1 - x0 + 1) * CELL + 2 * PAD,
               (y1 - y0 + 1) * CELL + 2 * PAD};
        // The origin is clamped before the size, which is measured from it. In a picture 100 wide,
        // a lone cell in column 24 gets x 93 and its width of 10 is cut to 7, which the size
        // filter below then drops.
        b.x = std::max(0, b.x);
        b.y = std::max(0, b.y);
        b.width = std::min(width - b.x, b.width);
        b.height = std::min(height - b.y, b.height);
        blocks.push_back(b);
    }
    // Too small to hold a readable character at recording size.
    std::erase_if(blocks, [](const Rect& b) { return b.height < 8 || b.width < 8; });
    return blocks;
}

} // namespace korvel::analyzer
