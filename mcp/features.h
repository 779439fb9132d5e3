#pragma once

#include "mcp/protocol.h"

#include <QDateTime>
#include <QString>

namespace korvel::mcp {

inline constexpr char LATEST_URI[] = "korvel://diagnosis/latest";
inline constexpr char TOOL_NAME[] = "get_latest_diagnosis";
inline constexpr char PROMPT_NAME[] = "debug_with_latest_diagnosis";

// What the server offers: one tool, one resource and one prompt, all over the IPC file at
// `path`. Each call reads the file afresh, so an answer is never older than the request.
class Features {
public:
    explicit Features(const QString& path) : _path(path) {}

    Json list_tools() const;
    Json call_tool(const Json& params) const;
    // `present`: whether the file exists; the resource is listed only then.
    Json list_resources(bool present) const;
    Json read_resource(const Json& params) const;
    // Throws RpcError for a URI other than the one resource.
    void check_resource_uri(const Json& params) const;
    Json list_prompts() const;
    Json get_prompt(const Json& params) const;

private:
    QString _path;
};

// "3 minutes ago" and the like; exposed for the tests.
QString age_text(const QDateTime& then, const QDateTime& now);

} // namespace korvel::mcp
