#pragma once

#include "analyzer/analysis_slot.h"
#include "analyzer/history_store.h"
#include "analyzer/limits.h"
#include "analyzer/pipeline/budget.h"
#include "analyzer/pipeline/pipeline.h"
#include "analyzer/public_url.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace korvel::analyzer {

class GuardedServer;

struct ServiceOptions {
    std::size_t max_body = limits::UPLOAD_BYTES; // larger uploads: 413
    std::size_t max_text_part = limits::TEXT_PART_BYTES;
    int max_waiting = limits::WAITING_UPLOADS; // uploads waiting for the running analysis
    std::chrono::milliseconds max_wait = limits::UPLOAD_WAIT;
    // A request's head must arrive within head_time; a body at limits::BODY_MIN_RATE after
    // body_grace. Otherwise: 408.
    std::chrono::milliseconds head_time = limits::HEAD_TIME;
    std::chrono::milliseconds body_grace = limits::BODY_GRACE;
    std::string temp_dir; // for uploads while they are analysed; empty: the system's
    // Behind a proxy: the address clients use, accepted by the Host and Origin checks besides
    // loopback on our own port.
    std::optional<PublicUrl> public_url;
};

// What turns an upload into a record; the pipeline in the program, a stand-in in tests.
using Analyze = std::function<nlohmann::ordered_json(const AnalysisRequest&)>;

// The HTTP service, on 127.0.0.1 or behind a proxy: POST /analyze, GET /sessions/history, the
// sign-in pages GET /auth.html and POST /auth/token, and GET /healthz for a load balancer.
// Requests run on the HTTP library's worker threads.
class Service {
public:
    Service(HistoryStore& store, Analyze analyze, ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds 127.0.0.1:port (0: a free port) and returns the port; throws std::runtime_error.
    int bind(int port) { return bind("127.0.0.1", port); }
    // The same on another IPv4 address (0.0.0.0: every interface).
    int bind(const std::string& address, int port);
    // Serves on a listening socket handed over by the service manager instead; returns its port.
    int adopt(int fd);
    // Ends run() once nothing was asked for `idle` (on_idle is told first).
    void set_idle_exit(std::chrono::milliseconds idle, std::function<void()> on_idle);
    // Serves until stop(); requests in flight finish first.
    void run();
    // Ends the running analysis at its next check (its client gets 503), refuses those waiting
    // for their turn, and stops serving. Safe from any thread.
    void stop();

private:
    struct Upload;
    void _routes();
    // One member function per route.
    void _analyze_upload(const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader);
    bool _read_upload(const httplib::ContentReader& reader, httplib::Response& res, Upload& upload,
                      AnalysisRequest& request);
    void _history(const httplib::Request& req, httplib::Response& res);
    void _health(httplib::Response& res);
    void _sign_in_page(const httplib::Request& req, httplib::Response& res);
    void _issue_token(const httplib::Request& req, httplib::Response& res);
    // The bytes a request may send as its body: only the two POST routes take one.
    std::size_t _body_limit(const httplib::Request& req) const;
    // Answers what the request's head alone decides (wrong host, a web page's request, a body
    // it may not send or that is too large), before any of the body is read.
    bool _refused(const httplib::Request& req, httplib::Response& res) const;
    // An Origin header naming this service (loopback on our port, or the public address).
    bool _own_origin(const std::string& origin) const;

    HistoryStore& _store;
    Analyze _analyze;
    ServiceOptions _options;
    AnalysisSlot _slot;
    std::atomic<bool> _stopping{false};
    std::mutex _running_mutex;
    Budget* _running = nullptr; // the analysis holding the slot
    std::unique_ptr<GuardedServer> _server;
    int _port = 0;
};

} // namespace korvel::analyzer
