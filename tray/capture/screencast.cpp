/*
 * Works out the encoded picture's size and frame rate from the screen's size.
 */
#include "tray/capture/screencast.h"

#include "tray/config.h"

#include <cmath>

namespace korvel {

int scaled_even_height(QSize size, int width) {
    if (size.width() <= 0 || size.height() <= 0 || width <= 0)
        return 0;
    // Nearest even number, at least 2.
    const double exact = double(size.height()) * width / size.width();
    // Halving before rounding makes the result even: 1366x768 at width 1280 gives 719.6, then 360
    // * 2 = 720.
    const int even = int(std::lround(exact / 2.0)) * 2;
    return even < 2 ? 2 : even;
}

EncodedPicture encoded_picture(QSize screen, bool native) {
    if (!native)
        return {QSize(RECORDING_WIDTH, scaled_even_height(screen, RECORDING_WIDTH)), RECORDING_FPS};
    if (screen.width() < 2 || screen.height() < 2)
        return {QSize(), NATIVE_RECORDING_FPS};
    // Clearing the lowest bit makes each side even: 1367x769 becomes 1366x768.
    return {QSize(screen.width() & ~1, screen.height() & ~1), NATIVE_RECORDING_FPS};
}

} // namespace korvel
