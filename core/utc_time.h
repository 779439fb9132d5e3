#pragma once

#include <ctime>
#include <string>

namespace korvel {

// The current time as ISO 8601 UTC to the second ("2026-12-16T06:20:00Z"), the form records and
// stored sessions carry.
inline std::string utc_now_iso() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace korvel
