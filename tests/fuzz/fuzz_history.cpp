// The history response on its way into the dialog's rows and, when a row is copied, into
// Markdown. Nothing may crash or throw beyond the documented copy failure.
#include "core/errors.h"
#include "core/json_reader.h"
#include "core/markdown.h"
#include "core/text.h"
#include "tray/service/history_data.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::ordered_json response;
    std::size_t length = 0;
    try {
        response = korvel::parse_json_body(std::string(reinterpret_cast<const char*>(data), size),
                                           "sessions", korvel::MAX_HISTORY_ROWS, &length);
    } catch (const korvel::Error&) {
        return 0;
    }
    if (!response.is_object())
        return -1; // refused before the dialog reads it
    const QString label =
        korvel::history_tier(response) + QString::number(korvel::history_limit(response));
    const nlohmann::ordered_json sessions = korvel::history_sessions(response);
    if (sessions.size() > std::size_t(korvel::MAX_HISTORY_ROWS) || sessions.size() > length)
        std::abort(); // more rows than kept, or a length that does not count them
    for (const auto& entry : sessions) {
        const korvel::HistoryEntry row = korvel::history_entry(entry);
        const QString text = korvel::first_code_points(row.created_at, 16) + label +
                             korvel::first_code_points(row.summary, 80);
        (void)text;
        try {
            (void)korvel::format_diagnosis_markdown(korvel::history_entry_diagnosis(entry));
        } catch (const korvel::Error&) {
            // "Copy failed: ..." for a diagnosis that is not a record
        }
    }
    return 0;
}
