#pragma once

#include "mcp/protocol.h"

#include <QByteArray>
#include <QObject>

namespace korvel::mcp {

class Features;
class FolderWatcher;
class StdioTransport;

inline constexpr char LATEST_PROTOCOL_VERSION[] = "2025-11-25";

// The JSON-RPC 2.0 session: checks each line, keeps the session's state (initialized, the
// subscription) and routes requests to the features. Errors are answered, never thrown out.
class Dispatcher : public QObject {
    Q_OBJECT
public:
    Dispatcher(StdioTransport& transport, Features& features, FolderWatcher& watcher,
               QObject* parent = nullptr);

    void handle_line(const QByteArray& line);
    void handle_line_too_long();
    void handle_file_changed(bool presence_changed);

private:
    Json _call(const std::string& method, const Json& params);
    Json _initialize(const Json& params);
    void _answer(const Json& id, Json result);
    void _fail(const Json& id, const RpcError& error);
    void _notify(const char* method, Json params);

    StdioTransport& _transport;
    Features& _features;
    FolderWatcher& _watcher;
    bool _initialized = false;
    bool _subscribed = false;
};

} // namespace korvel::mcp
