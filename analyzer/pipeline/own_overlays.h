#pragma once

#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/text_blocks.h"

#include <vector>

namespace korvel::analyzer {

// The tray's own pills (the REC pill, the status pill) in each kept frame of one recording:
// near the top-right corner, in the proportions of core/overlay_geometry.h at the scale that a
// monitor 1280 to 3840 logical pixels wide gives, whether the recording was scaled to 960 px
// or kept at the monitor's size. A pill is a dark body holding ink only in its text rows,
// bounded by a visible edge or, on a background as dark as itself, by where its first ink
// begins. The REC pill, there through the whole recording, fixes the scale and the row; each
// pill is then looked for at that one place. Each place is given with a margin for the blur.
std::vector<std::vector<Rect>> find_own_overlays(const std::vector<KeptFrame>& frames);

// Paints each found pill over with the colour around it (luma and red chroma), so that its
// text is never read as the screen's. Gives the places painted, per frame.
std::vector<std::vector<Rect>> erase_own_overlays(std::vector<KeptFrame>& frames);

} // namespace korvel::analyzer
