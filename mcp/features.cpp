/*
 * Builds the MCP results for the tool, the resource and the prompt; malformed or unknown requests
 * leave as a thrown RpcError. Calls that need the record go through read_latest_diagnosis and
 * branch on its state: ready, absent or unreadable. The same failure takes a different form for
 * each kind of request: the tool answers with isError set, the resource throws, and the prompt
 * puts the explanation into its message. The path is the only state kept, so calls may come in any
 * order.
 */
#include "mcp/features.h"

#include "core/markdown.h"
#include "mcp/diagnosis_file.h"

#include <QDir>

namespace korvel::mcp {

namespace {

// Plain bytes rather than a QString, since it goes both into text blocks and into the std::string
// message of an RpcError.
const char* const NO_DIAGNOSIS =
    "No diagnosis yet: press Ctrl+Shift+Space, show the problem, press again.";

const char* const TITLE = "Latest Korvel diagnosis";

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Known members of the record, for the output schema. No type is imposed on them: the record
// is the service's, passed on whole, and a member that is not text must not make a valid
// answer fail the client's check.
Json record_schema() {
    const std::pair<const char*, const char*> members[] = {
        {"summary", "A short summary of the problem shown (text)."},
        {"what_i_see", "What the recording shows (text)."},
        {"what_i_hear", "What the user said while recording (text)."},
        {"diagnosis", "The interpretation of the problem (text)."},
        {"likely_cause", "The likely cause (text)."},
        {"suggested_fix", "The suggested action (text)."},
        {"confidence", "How sure the analysis is, one word (text)."},
        {"context_for_ai", "Context written for an AI assistant (text)."},
    };
    Json properties = Json::object();
    for (const auto& [name, description] : members)
        properties[name] = Json{{"description", description}};
    // No member is marked as required, so a record that lacks some of them still fits the schema.
    return Json{{"type", "object"},
                {"description", "The diagnosis record as the analysis service sent it; members "
                                "keep the service's order and members not listed here are kept."},
                {"properties", std::move(properties)},
                {"additionalProperties", true}};
}

QString unreadable_text(const QString& path, const QString& problem) {
    // Both values go into one arg() call, which fills the markers in a single pass: a path that
    // itself contains "%2" is kept as it is, where chained calls would put the problem text into
    // it.
    return QStringLiteral("The latest diagnosis cannot be read: %1 %2. Record a new one: press "
                          "Ctrl+Shift+Space, show the problem, press again.")
        .arg(QDir::toNativeSeparators(path), problem);
}

// The Markdown the clipboard gets, then when the diagnosis was made and how long ago.
QString diagnosis_text(const LatestDiagnosis& latest) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString created = member_text(latest.record, "created_at");
    // The zone of the parsed time need not match the UTC of `now`: secsTo in age_text compares
    // instants.
    QDateTime when = QDateTime::fromString(created, Qt::ISODateWithMs);
    QString line;
    // A valid created_at gives its own age. One that does not parse is still shown as written,
    // with the age taken from the file's time. With none at all, the file's time serves for both.
    if (!created.isEmpty() && when.isValid())
        line = QStringLiteral("Created at: %1 (%2)").arg(created, age_text(when, now));
    else if (!created.isEmpty())
        line = QStringLiteral("Created at: %1 (written to the file %2)")
                   .arg(created, age_text(latest.modified, now));
    else
        line =
            QStringLiteral("Created at: %1 (%2; the time the diagnosis file was written)")
                .arg(latest.modified.toUTC().toString(Qt::ISODate), age_text(latest.modified, now));
    return format_diagnosis_markdown(latest.record) + QStringLiteral("\n\n") + line;
}

// The shape of one MCP text block, shared by tool results and prompt messages.
Json text_content(const QString& text) {
    return Json{{"type", "text"}, {"text", utf8(text)}};
}

// A missing member and one of another type end the same way, in INVALID_PARAMS, so callers can use
// the result without a check of their own. An empty string passes.
std::string string_param(const Json& params, const char* name) {
    const auto it = params.find(name);
    if (it == params.end() || !it->is_string())
        throw RpcError{INVALID_PARAMS,
                       std::string("Invalid params: \"") + name + "\" must be given as a string"};
    return it->get<std::string>();
}

} // namespace

// Rounds down to whole units, with days as the largest: 3599 seconds give "59 minutes ago", 3600
// give "1 hour ago" and 90000 give "1 day ago".
QString age_text(const QDateTime& then, const QDateTime& now) {
    const qint64 seconds = then.secsTo(now);
    // A time up to 60 seconds ahead falls through to the next test, so a small difference between
    // clocks reads as "less than a minute ago"; 61 seconds ahead is reported as the future.
    if (seconds < -60)
        return QStringLiteral("in the future: the clock may be wrong");
    if (seconds < 60)
        return QStringLiteral("less than a minute ago");
    // The thresholds below keep n at 1 or more. Only 1 drops the plural ending: 60 seconds give "1
    // minute ago", 120 give "2 minutes ago".
    const auto count = [](qint64 n, const char* unit) {
        return QStringLiteral("%1 %2%3 ago")
            .arg(n)
            .arg(QLatin1String(unit))
            .arg(n == 1 ? QString() : QStringLiteral("s"));
    };
    if (seconds < 3600)
        return count(seconds / 60, "minute");
    if (seconds < 86400)
        return count(seconds / 3600, "hour");
    return count(seconds / 86400, "day");
}

// Declaring an output schema commits call_tool to structuredContent that fits it on success, so
// change the two together.
Json Features::list_tools() const {
    Json tool = {
        {"name", TOOL_NAME},
        {"title", TITLE},
        {"description",
         "Returns the diagnosis Korvel made of the user's latest screen recording: a summary, "
         "what was seen and heard, the likely cause, a suggested fix and context for you, as "
         "Markdown and as a JSON record. Call it when the user says they recorded their "
         "screen to show a problem, or refers to what they just showed or said about it."},
        {"inputSchema",
         {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}},
        {"outputSchema", record_schema()},
        {"annotations",
         {{"title", TITLE},
          {"readOnlyHint", true},
          {"openWorldHint", false},
          {"idempotentHint", true}}},
    };
    return Json{{"tools", Json::array({std::move(tool)})}};
}

Json Features::call_tool(const Json& params) const {
    const std::string name = string_param(params, "name");
    // A wrong name is an error of the request and is thrown; a diagnosis that is absent or
    // unreadable is an outcome of the tool, returned with isError so that the assistant gets the
    // text.
    if (name != TOOL_NAME)
        throw RpcError{INVALID_PARAMS, "Unknown tool: " + name, Json{{"name", name}}};
    // One read feeds both the Markdown and the structured record, so the two agree even if the
    // tray replaces the file meanwhile.
    const LatestDiagnosis latest = read_latest_diagnosis(_path);
    switch (latest.state) {
    case LatestDiagnosis::State::READY:
        return Json{{"content", Json::array({text_content(diagnosis_text(latest))})},
                    {"structuredContent", latest.record},
                    {"isError", false}};
    case LatestDiagnosis::State::ABSENT:
        return Json{{"content", Json::array({text_content(QString::fromUtf8(NO_DIAGNOSIS))})},
                    {"isError", true}};
    // Leaves the switch for the return below. Without a default label, a compiler that checks enum
    // switches can point out a state added later.
    case LatestDiagnosis::State::UNREADABLE:
        break;
    }
    return Json{{"content", Json::array({text_content(unreadable_text(_path, latest.problem))})},
                {"isError", true}};
}

Json Features::list_resources(bool present) const {
    // Starts as an array so that an absent file gives an empty list, not null.
    Json resources = Json::array();
    if (present)
        resources.push_back(Json{
            {"uri", LATEST_URI},
            {"name", "latest_diagnosis"},
            {"title", TITLE},
            {"description", "The JSON record of the user's latest screen recording diagnosis, "
                            "as the tray wrote it."},
            {"mimeType", "application/json"},
        });
    return Json{{"resources", std::move(resources)}};
}

// The comparison is exact, so another letter case or a trailing slash counts as a different URI.
// The file is not looked at: the URI passes even while there is no diagnosis.
void Features::check_resource_uri(const Json& params) const {
    const std::string uri = string_param(params, "uri");
    if (uri != LATEST_URI)
        throw RpcError{RESOURCE_NOT_FOUND, "Resource not found: " + uri, Json{{"uri", uri}}};
}

Json Features::read_resource(const Json& params) const {
    check_resource_uri(params);
    const LatestDiagnosis latest = read_latest_diagnosis(_path);
    switch (latest.state) {
    // Hands over the text of the file, where call_tool returns the parsed record.
    case LatestDiagnosis::State::READY:
        return Json{{"contents", Json::array({Json{{"uri", LATEST_URI},
                                                   {"mimeType", "application/json"},
                                                   {"text", latest.text}}})}};
    // Same code as for an unknown URI, in keeping with list_resources, which does not list the
    // resource while the file is absent.
    case LatestDiagnosis::State::ABSENT:
        throw RpcError{RESOURCE_NOT_FOUND, std::string("Resource not found: ") + NO_DIAGNOSIS,
                       Json{{"uri", LATEST_URI}}};
    case LatestDiagnosis::State::UNREADABLE:
        break;
    }
    // The resource exists but cannot be served, hence an internal error and not
    // RESOURCE_NOT_FOUND.
    throw RpcError{INTERNAL_ERROR, utf8(unreadable_text(_path, latest.problem)),
                   Json{{"uri", LATEST_URI}}};
}

Json Features::list_prompts() const {
    Json prompt = {
        {"name", PROMPT_NAME},
        {"title", "Debug with the latest diagnosis"},
        {"description", "Asks the assistant to find the cause of the problem the user just "
                        "recorded and to propose a fix, with Korvel's diagnosis attached."},
        {"arguments", Json::array()},
    };
    return Json{{"prompts", Json::array({std::move(prompt)})}};
}

Json Features::get_prompt(const Json& params) const {
    const std::string name = string_param(params, "name");
    if (name != PROMPT_NAME)
        throw RpcError{INVALID_PARAMS, "Unknown prompt: " + name, Json{{"name", name}}};
    const LatestDiagnosis latest = read_latest_diagnosis(_path);
    QString text;
    switch (latest.state) {
    case LatestDiagnosis::State::READY:
        text = QStringLiteral("I recorded my screen to show you a problem. Below is Korvel's "
                              "diagnosis of the recording. Find the cause of the problem and "
                              "propose a fix.\n\n") +
               diagnosis_text(latest);
        break;
    // Failures keep the normal result shape: the explanation stands where the request to the
    // assistant would be, and nothing is thrown.
    case LatestDiagnosis::State::ABSENT:
        text = QString::fromUtf8(NO_DIAGNOSIS);
        break;
    case LatestDiagnosis::State::UNREADABLE:
        text = unreadable_text(_path, latest.problem);
        break;
    }
    return Json{
        {"description", "Find the cause of the recorded problem and propose a fix"},
        {"messages", Json::array({Json{{"role", "user"}, {"content", text_content(text)}}})}};
}

} // namespace korvel::mcp
