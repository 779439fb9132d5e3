#pragma once

#include <QString>

#include <optional>

namespace korvel {

// Opens and closes the ALSA default capture input, the one ffmpeg records from on Linux.
// Gives the reason when it cannot be opened (no sound device, a busy or unplugged one, no
// sound server), nothing when it can or when ALSA's library is missing here (ffmpeg's own
// failure is then caught after its start).
std::optional<QString> probe_microphone();

} // namespace korvel
