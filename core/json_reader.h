#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace korvel {

// Bodies larger than this are refused before parsing (a service answer, the IPC file).
inline constexpr std::size_t MAX_JSON_BYTES = 16 * 1024 * 1024;

// Deeper JSON is refused while parsing: the writers and nlohmann's copy recurse per level.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Strict RFC 8259 parsing of untrusted bodies (a service answer, the IPC file) with a nesting
// limit, so a hostile body cannot exhaust the stack, and a size limit. Anything after the value,
// a NUL included, is refused. Members keep the order received; a member given twice keeps its
// first place and its last value. Numbers that a 64-bit integer does not hold exactly keep
// their text (see NUMBER_TEXT_SUBTYPE). Throws korvel::Error with the reader's text.
nlohmann::ordered_json parse_json_body(const std::string& body);
// The same with another size limit, for text this program wrote itself (the IPC file).
nlohmann::ordered_json parse_json_body(const std::string& body, std::size_t size_limit);

// The same, but a list held by the top-level member `member` keeps only its first `keep`
// elements (the others are still checked, then dropped), and `*length` receives the list's full
// length: millions of tiny history entries then cost neither minutes nor gigabytes.
nlohmann::ordered_json parse_json_body(const std::string& body, const char* member,
                                       std::size_t keep, std::size_t* length);

} // namespace korvel
