#pragma once

#include "analyzer/analysis_slot.h"
#include "analyzer/history_store.h"
#include "analyzer/pipeline/pipeline.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace korvel::analyzer {

struct ServiceOptions {
    std::size_t max_body = std::size_t(512) << 20; // larger uploads: 413
    std::size_t max_text_part = std::size_t(1) << 20;
    int max_waiting = 2; // uploads waiting for the running analysis
    std::chrono::milliseconds max_wait{60000};
    std::string temp_dir; // for uploads while they are analysed; empty: the system's
};

// What turns an upload into a record; the pipeline in the program, a stand-in in tests.
using Analyze = std::function<nlohmann::ordered_json(const AnalysisRequest&)>;

// The HTTP service on 127.0.0.1: POST /analyze, GET /sessions/history, and the sign-in pages
// GET /auth.html and POST /auth/token. Requests run on the HTTP library's worker threads.
class Service {
public:
    Service(HistoryStore& store, Analyze analyze, ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds 127.0.0.1:port (0: a free port) and returns the port; throws std::runtime_error.
    int bind(int port);
    // Serves until stop(); requests in flight finish first.
    void run();
    void stop();

private:
    struct Upload;
    void _routes();

    HistoryStore& _store;
    Analyze _analyze;
    ServiceOptions _options;
    AnalysisSlot _slot;
    std::unique_ptr<httplib::Server> _server;
    int _port = 0;
};

} // namespace korvel::analyzer
