/*
 * Takes input lines, one JSON-RPC message each, and sends the answers through the transport.
 * handle_line checks the message step by step, then _call picks the method and returns a result or
 * throws an RpcError, which handle_line turns into an error answer. _initialized gates the session
 * methods and the notifications; _subscribed gates the updates about the file. handle_file_changed
 * runs without a request and tells the client what the watcher saw.
 */
#include "mcp/dispatcher.h"

#include "core/errors.h"
#include "core/json_reader.h"
#include "core/record.h"
#include "mcp/features.h"
#include "mcp/folder_watcher.h"
#include "mcp/log.h"
#include "mcp/transport.h"

#include <array>

namespace korvel::mcp {

namespace {

// Older versions this server still speaks; a client asking for one of them gets it back.
constexpr std::array<const char*, 4> SUPPORTED_VERSIONS = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};

// A number id may arrive as kept number text (a fraction, -0); it is echoed as received.
bool is_valid_id(const Json& id) {
    // An explicit null is not a valid id, so a method call that carries one is refused, not taken
    // for a notification.
    return id.is_string() || korvel::is_number(id);
}

std::string shown(const std::string& method) {
    // Enough of a hostile method name to recognise it in the log, not all of it.
    return method.size() > 80 ? method.substr(0, 80) + "..." : method;
}

} // namespace

Dispatcher::Dispatcher(StdioTransport& transport, Features& features, FolderWatcher& watcher,
                       QObject* parent)
    : QObject(parent), _transport(transport), _features(features), _watcher(watcher) {}

// The line was never parsed, so its id is unknown and the answer carries null. The size in the
// message is written out and has to be changed together with MAX_LINE_BYTES.
void Dispatcher::handle_line_too_long() {
    qCWarning(lc_mcp, "Refused an input line over %d bytes", int(StdioTransport::MAX_LINE_BYTES));
    _fail(nullptr, {INVALID_REQUEST, "Invalid Request: a message longer than 4 MiB was refused"});
}

void Dispatcher::handle_line(const QByteArray& line) {
    if (line.trimmed().isEmpty())
        return;
    Json message;
    try {
        message = parse_json_body(line.toStdString());
    } catch (const Error& e) {
        _fail(nullptr, {PARSE_ERROR, std::string("Parse error: ") + e.what()});
        return;
    }
    if (message.is_array()) {
        _fail(nullptr, {INVALID_REQUEST, "Invalid Request: batches are not supported"});
        return;
    }
    if (!message.is_object()) {
        _fail(nullptr, {INVALID_REQUEST, "Invalid Request: a message must be a JSON object"});
        return;
    }
    const auto id_it = message.find("id");
    const bool has_id = id_it != message.end();
    // Errors found below can name the request they belong to; an id that is absent or of the wrong
    // type becomes null.
    const Json id = has_id && is_valid_id(*id_it) ? *id_it : Json(nullptr);
    const auto version = message.find("jsonrpc");
    // Only the string matches: a numeric 2.0 is refused like a missing member.
    if (version == message.end() || *version != "2.0") {
        _fail(id, {INVALID_REQUEST, "Invalid Request: \"jsonrpc\" must be \"2.0\""});
        return;
    }
    const auto method_it = message.find("method");
    if (method_it == message.end()) {
        // An answer from the client: this server sends no requests, so there is nothing it
        // could answer. JSON-RPC never answers an answer.
        if (has_id && is_valid_id(*id_it) &&
            (message.contains("result") || message.contains("error"))) {
            qCWarning(lc_mcp, "Ignored a response to a request this server never made");
            return;
        }
        _fail(id, {INVALID_REQUEST, "Invalid Request: \"method\" is missing"});
        return;
    }
    if (has_id && !is_valid_id(*id_it)) {
        _fail(nullptr, {INVALID_REQUEST, "Invalid Request: \"id\" must be a string or a number"});
        return;
    }
    if (!method_it->is_string()) {
        _fail(id, {INVALID_REQUEST, "Invalid Request: \"method\" must be a string"});
        return;
    }
    const std::string method = method_it->get<std::string>();
    const auto params_it = message.find("params");
    // An array gets past this check because JSON-RPC allows parameters by position. A request that
    // has one is refused further down with INVALID_PARAMS, while a notification is merely logged.
    if (params_it != message.end() && !params_it->is_object() && !params_it->is_array()) {
        _fail(id, {INVALID_REQUEST, "Invalid Request: \"params\" must be an object"});
        return;
    }

    if (!has_id) {
        // Notifications are never answered, whatever they say.
        if (method == "notifications/initialized")
            qCInfo(lc_mcp, "Client ready");
        else
            qCDebug(lc_mcp, "Notification %s", shown(method).c_str());
        return;
    }
    qCDebug(lc_mcp, "Request %s", shown(method).c_str());
    if (params_it != message.end() && !params_it->is_object()) {
        _fail(id, {INVALID_PARAMS, "Invalid params: \"params\" must be an object"});
        return;
    }
    // Absent params become an empty object, so the methods can look for members without first
    // asking whether there were any params.
    const Json params = params_it != message.end() ? *params_it : Json::object();
    try {
        // _call finishes before _answer sends, so a method that throws yields one error and no
        // result.
        _answer(id, _call(method, params));
    } catch (const RpcError& e) {
        // An RpcError already holds the code and text meant for the client. Other exceptions are
        // logged and reported as internal errors, and the server goes on to the next line.
        _fail(id, e);
    } catch (const std::exception& e) {
        qCWarning(lc_mcp, "%s failed: %s", shown(method).c_str(), e.what());
        _fail(id, {INTERNAL_ERROR, std::string("Internal error: ") + e.what()});
    }
}

// Answers ping and initialize at any time; the other methods need an initialized session.
Json Dispatcher::_call(const std::string& method, const Json& params) {
    if (method == "ping")
        return Json::object();
    if (method == "initialize")
        return _initialize(params);

    // The name is checked before the session, so a misspelt method gets METHOD_NOT_FOUND even
    // ahead of initialize. A new session method needs both an entry here and a branch below:
    // without the entry it is refused, and without the branch it falls through to get_prompt.
    static const char* const session_methods[] = {"tools/list",
                                                  "tools/call",
                                                  "resources/list",
                                                  "resources/read",
                                                  "resources/subscribe",
                                                  "resources/unsubscribe",
                                                  "resources/templates/list",
                                                  "prompts/list",
                                                  "prompts/get"};
    bool known = false;
    for (const char* m : session_methods)
        known = known || method == m;
    if (!known)
        throw RpcError{METHOD_NOT_FOUND, "Method not found: " + shown(method)};
    if (!_initialized)
        throw RpcError{INVALID_REQUEST,
                       "Invalid Request: the session is not initialized; send \"initialize\" "
                       "first"};

    if (method == "tools/list")
        return _features.list_tools();
    if (method == "tools/call")
        return _features.call_tool(params);
    if (method == "resources/list")
        return _features.list_resources(_watcher.exists());
    if (method == "resources/templates/list")
        return Json{{"resourceTemplates", Json::array()}};
    if (method == "resources/read")
        return _features.read_resource(params);
    if (method == "resources/subscribe" || method == "resources/unsubscribe") {
        // Checked before the flag changes, so a throw here leaves the subscription as it was. One
        // flag holds it: after two subscribes a single unsubscribe ends the updates.
        _features.check_resource_uri(params);
        _subscribed = method == "resources/subscribe";
        return Json::object();
    }
    if (method == "prompts/list")
        return _features.list_prompts();
    return _features.get_prompt(params);
}

Json Dispatcher::_initialize(const Json& params) {
    // A second initialize changes nothing, so the agreed version holds for the whole session.
    if (_initialized)
        throw RpcError{INVALID_REQUEST, "Invalid Request: the session is already initialized"};
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string())
        throw RpcError{INVALID_PARAMS,
                       "Invalid params: \"protocolVersion\" must be given as a string"};
    // An unsupported version is no error: the client is offered the latest instead. Asking for
    // "2024-11-05" gives that back, asking for "1999-01-01" gives LATEST_PROTOCOL_VERSION.
    std::string version = LATEST_PROTOCOL_VERSION;
    for (const char* v : SUPPORTED_VERSIONS)
        if (*asked == v)
            version = v;
    // Used for the log line only, so a missing or odd clientInfo does not stop the session.
    std::string client = "unknown client";
    if (const auto info = params.find("clientInfo"); info != params.end() && info->is_object())
        client = member_text(*info, "name").toStdString() + ' ' +
                 member_text(*info, "version").toStdString();
    qCInfo(lc_mcp, "Initialize from %s, protocol %s (asked %s)", shown(client).c_str(),
           version.c_str(), shown(asked->get<std::string>()).c_str());
    // Set after the checks that refuse, so a client can try again after a bad protocolVersion.
    // Session methods work from here on; "notifications/initialized" is only logged.
    _initialized = true;
    // The double braces matter: {{"listChanged", false}} becomes an object, while {"listChanged",
    // false} would become an array of two values. The capabilities have to agree with what
    // handle_file_changed sends.
    return Json{
        {"protocolVersion", version},
        {"capabilities",
         {{"tools", {{"listChanged", false}}},
          {"resources", {{"subscribe", true}, {"listChanged", true}}},
          {"prompts", {{"listChanged", false}}}}},
        {"serverInfo",
         {{"name", "korvel-mcp"}, {"title", "Korvel diagnosis"}, {"version", KORVEL_MCP_VERSION}}},
        {"instructions",
         "Call get_latest_diagnosis when the user says they recorded their screen to show a "
         "problem, or refers to what they just showed or said about it."},
    };
}

// presence_changed covers both appearing and vanishing, so exists() is what tells a deletion
// apart.
void Dispatcher::handle_file_changed(bool presence_changed) {
    qCInfo(lc_mcp, "The diagnosis file %s",
           !_watcher.exists() ? "was deleted"
           : presence_changed ? "appeared"
                              : "was replaced");
    // Changes before initialize are dropped, not kept for later.
    if (!_initialized)
        return;
    if (presence_changed)
        _notify("notifications/resources/list_changed", Json::object());
    // Independent of the notice above: when the file appears or is deleted, a subscribed client
    // gets both, the list change first.
    if (_subscribed)
        _notify("notifications/resources/updated", Json{{"uri", LATEST_URI}});
}

void Dispatcher::_answer(const Json& id, Json result) {
    _transport.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Dispatcher::_fail(const Json& id, const RpcError& error) {
    Json body = {{"code", error.code}, {"message", error.message}};
    // The data member is left out when there is none, not sent as null.
    if (!error.data.is_null())
        body["data"] = error.data;
    _transport.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}});
}

// Sends no id, which is what marks the message as a notification that expects no answer.
void Dispatcher::_notify(const char* method, Json params) {
    _transport.send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

} // namespace korvel::mcp
