/*
 * Scales a height in proportion to a new width and rounds it to an even number: 1366x768 at width
 * 1280 gives 719.6, so 720.
 */
#include "tray/screencast.h"

#include <cmath>

namespace korvel {

int scaled_even_height(QSize size, int width) {
    if (size.width() <= 0 || size.height() <= 0 || width <= 0)
        return 0;
    // Nearest even number, at least 2.
    const double exact = double(size.height()) * width / size.width();
    const int even = int(std::lround(exact / 2.0)) * 2;
    return even < 2 ? 2 : even;
}

} // namespace korvel
