#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace korvel {

// Bodies larger than this are refused before parsing (a service answer, the IPC file).
inline constexpr std::size_t MAX_JSON_BYTES = 16 * 1024 * 1024;

// Deeper JSON is refused while parsing: nlohmann's serialiser and copy recurse per level.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// JSON parsing of service bodies with a nesting limit, so a hostile body cannot exhaust the
// stack, and a size limit. Members keep the order received; a member given twice keeps its first
// place and its last value. Throws korvel::Error with the reader's text.
nlohmann::ordered_json parse_json_body(const std::string& body);

} // namespace korvel
