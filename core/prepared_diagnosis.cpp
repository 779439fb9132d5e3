/*
 * Renders one record into the texts its delivery needs.
 */
#include "core/prepared_diagnosis.h"

#include "core/ipc.h"
#include "core/markdown.h"

namespace korvel {

PreparedDiagnosis prepare_diagnosis(const DiagnosisResponse& diagnosis) {
    PreparedDiagnosis prepared;
    prepared.ipc_text = serialize_diagnosis(diagnosis); // first: it refuses the oversized
    prepared.markdown = format_diagnosis_markdown(diagnosis);
    // A null summary counts as present and gives an empty text; only an absent one leaves nullopt.
    if (diagnosis.is_object() && diagnosis.contains("summary"))
        prepared.summary = member_text(diagnosis, "summary");
    return prepared;
}

} // namespace korvel
