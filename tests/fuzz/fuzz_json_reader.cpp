// The reader on arbitrary bytes: it accepts exactly what a strict RFC 8259 reading accepts
// within the nesting limit, with the same values.
#include "reference_json.h"

#include "core/errors.h"
#include "core/ipc.h"
#include "core/json_reader.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::optional<reference::Result> expected = reference::parse(body);
    const bool should_accept = expected && expected->depth <= korvel::MAX_JSON_DEPTH;
    std::optional<std::string> got;
    try {
        got = korvel::serialize_compact(korvel::parse_json_body(body));
    } catch (const korvel::Error&) {
    }
    if (got.has_value() != should_accept) {
        std::fprintf(stderr, "reader %s, reference %s\n", got ? "accepted" : "refused",
                     should_accept ? "accepts" : "refuses");
        std::abort();
    }
    if (got && *got != expected->compact) {
        std::fprintf(stderr, "values differ:\nreader:    %s\nreference: %s\n", got->c_str(),
                     expected->compact.c_str());
        std::abort();
    }
    return 0;
}
