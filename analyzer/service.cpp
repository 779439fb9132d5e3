#include "analyzer/service.h"

#include "analyzer/guarded_server.h"
#include "analyzer/limits.h"
#include "analyzer/log.h"
#include "analyzer/sign_in.h"
#include "analyzer/socket_activation.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace korvel::analyzer {

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& value) {
    // Text read off a screen may not be valid UTF-8; it must not fail the answer.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void json_error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(dump(Json{{"error", message}}), "application/json; charset=utf-8");
}

void html(httplib::Response& res, int status, const std::string& page) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    // same-origin: the form's post names its origin (no-referrer would make it "null"), and the
    // program on the other port gets no referrer.
    res.set_header("Referrer-Policy", "same-origin");
    res.set_header("X-Frame-Options", "DENY");
    // The form may post here and be sent on to a program on this computer, nothing else.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; "
                   "form-action 'self' http://127.0.0.1:*; frame-ancestors 'none'");
    res.set_content(page, "text/html; charset=utf-8");
}

// The page and the form take the same two fields; anything but a loopback target is refused
// before a token exists.
bool valid_sign_in_link(const std::string& redirect_uri, const std::string& state,
                        httplib::Response& res) {
    if (is_loopback_redirect(redirect_uri) && is_valid_state(state))
        return true;
    html(res, 400,
         message_page("This sign-in link is not valid",
                      "Start the sign-in again from Korvel (dalvo --sign-in)."));
    return false;
}

std::string bearer_token(const httplib::Request& req) {
    static constexpr std::string_view prefix = "Bearer ";
    const std::string value = req.get_header_value("Authorization");
    if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0)
        return {};
    return value.substr(prefix.size());
}

// A Content-Length of digits only (the library reads anything else as 0 and would take the
// body for the next request).
std::optional<std::uint64_t> content_length(const httplib::Request& req) {
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 19 || req.get_header_value_count("Content-Length") != 1 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(text);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The history database did not answer (restarted, connection lost): the service's shortage, and
// one the client may try again shortly.
void database_unavailable(httplib::Response& res, const StoreUnavailable& e) {
    qCCritical(lcAnalyzer, "History database unavailable: %s", e.what());
    res.set_header("Retry-After", std::to_string(limits::RETRY_AFTER.count()));
    json_error(res, 503, "The history database is unavailable; try again soon");
}

// The folder holding the uploads is full: the service's shortage, not the client's fault.
bool out_of_space(int error) {
    return error == ENOSPC || error == EDQUOT;
}

} // namespace

// The upload's video in a temporary file without a name (O_TMPFILE; where the file system has
// none, named only until it is open), so that no end of the process, a kill included, leaves
// it behind. The pipeline opens it again through /proc/self/fd while the descriptor is held.
struct Service::Upload {
    int fd = -1;
    std::size_t size = 0;
    int error = 0; // errno of the first failure to store it; then the rest is dropped

    ~Upload() {
        if (fd >= 0)
            ::close(fd);
    }
    Upload() = default;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    bool open(const std::string& dir) {
        const std::string folder =
            dir.empty() ? std::filesystem::temp_directory_path().string() : dir;
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            std::string pattern = folder + "/korvel-upload-XXXXXX";
            fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (fd >= 0)
                ::unlink(pattern.c_str());
        }
        if (fd < 0)
            error = errno;
        return fd >= 0;
    }
    // Appends; after a failure, drops what comes (error says why).
    void write(const char* data, std::size_t length) {
        while (error == 0 && length > 0) {
            const ssize_t n = ::write(fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                return;
            }
            data += n;
            length -= std::size_t(n);
            size += std::size_t(n);
        }
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

namespace {

// The body went past its limit, as the library or the connection's guard found.
bool over_limit(const httplib::Response& res) {
    return res.status == 413 || GuardedServer::body_too_large();
}

// The text of an error the library or the connection's guard decided, by status.
constexpr std::pair<int, const char*> kErrorTexts[] = {
    {503, "The analyzer is stopping; try again soon"},
    {408, "The request came too slowly"},
    {431, "The request's headers are too large"},
    {413, "The request body is larger than this service takes"},
    {414, "The request line is too long"},
    {404, "No such resource"},
    {400, "The request is malformed"},
    {405, "Method not allowed"},
};

} // namespace

Service::Service(HistoryStore& store, Analyze analyze, ServiceOptions options)
    : _store(store), _analyze(std::move(analyze)), _options(std::move(options)),
      _slot(_options.max_waiting, _options.max_wait),
      _server(std::make_unique<GuardedServer>(
          [this](const httplib::Request& req) { return _body_limit(req); })) {
    _routes();
}

Service::~Service() = default;

int Service::bind(const std::string& address, int port) {
    if (port == 0)
        _port = _server->bind_to_any_port(address);
    else
        _port = _server->bind_to_port(address, port) ? port : -1;
    if (_port <= 0)
        throw std::runtime_error("Cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    return _port;
}

int Service::adopt(int fd) {
    _port = listening_port(fd);
    _server->adopt_listening_socket(fd);
    return _port;
}

void Service::set_idle_exit(std::chrono::milliseconds idle, std::function<void()> on_idle) {
    _server->set_idle_exit(idle, [this, on_idle = std::move(on_idle)] {
        on_idle();
        stop();
    });
}

void Service::run() {
    _server->listen_after_bind();
}

void Service::stop() {
    _stopping = true;
    {
        std::lock_guard lock(_running_mutex);
        if (_running)
            _running->cancel("the analyzer is stopping");
    }
    _slot.close();
    _server->stop();
}

std::size_t Service::_body_limit(const httplib::Request& req) const {
    if (req.method == "POST" && req.path == "/analyze")
        return _options.max_body;
    if (req.method == "POST" && req.path == "/auth/token")
        return limits::SIGN_IN_FORM_BYTES;
    return 0;
}

bool Service::_refused(const httplib::Request& req, httplib::Response& res) const {
    const std::string port = ":" + std::to_string(_port);
    // A page on another site must not reach this service through a name that resolves to
    // loopback (DNS rebinding): only our own addresses are served, and behind a proxy the one
    // public name.
    const std::string host = req.get_header_value("Host");
    const auto& public_url = _options.public_url;
    if (host != "127.0.0.1" + port && host != "localhost" + port &&
        !(public_url && public_url->matches_host(host))) {
        json_error(res, 421,
                   "This service answers only on " +
                       (public_url ? public_url->origin() : "127.0.0.1" + port));
        return true;
    }
    if (req.headers.size() > limits::REQUEST_HEADERS) {
        json_error(res, 431, "The request has too many headers");
        return true;
    }
    // Uploads and history are the tray's, which sends neither header; a browser names the page
    // behind a request in them. A multipart form needs no preflight, so without this any page
    // could post to /analyze.
    if (req.path == "/analyze" || req.path == "/sessions/history") {
        const std::string origin = req.get_header_value("Origin");
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (!(origin.empty() || _own_origin(origin)) ||
            (!site.empty() && site != "same-origin" && site != "none")) {
            json_error(res, 403, "Requests from web pages are not served here");
            return true;
        }
    }
    // The library would inflate a compressed body before any limit applies.
    if (req.has_header("Content-Encoding")) {
        json_error(res, 415, "Compressed request bodies are not taken");
        return true;
    }
    const bool chunked = req.has_header("Transfer-Encoding");
    if (chunked && !same_text_ignoring_case(req.get_header_value("Transfer-Encoding"), "chunked")) {
        json_error(res, 501, "Only the chunked transfer coding is taken");
        return true;
    }
    const std::optional<std::uint64_t> length = content_length(req);
    if (req.has_header("Content-Length") && (!length || chunked)) {
        json_error(res, 400, "The request's Content-Length is not valid");
        return true;
    }
    const std::size_t limit = _body_limit(req);
    if (limit == 0 && (chunked || length.value_or(0) > 0)) {
        json_error(res, 413, "This request takes no body");
        return true;
    }
    if (length.value_or(0) > limit) {
        json_error(res, 413,
                   req.path == "/analyze" ? "The upload is larger than this service takes"
                                          : "The request body is larger than this service takes");
        return true;
    }
    // Without either the body would be read until the client closes.
    if (limit > 0 && !chunked && !length) {
        json_error(res, 411, "The request needs a Content-Length");
        return true;
    }
    return false;
}

bool Service::_own_origin(const std::string& origin) const {
    const std::string port = ":" + std::to_string(_port);
    return origin == "http://127.0.0.1" + port || origin == "http://localhost" + port ||
           (_options.public_url && same_text_ignoring_case(origin, _options.public_url->origin()));
}

void Service::_routes() {
    auto& server = *_server;
    server.set_payload_max_length(_options.max_body);
    server.set_read_timeout(limits::READ_TIMEOUT);
    server.set_write_timeout(limits::WRITE_TIMEOUT);
    server.set_keep_alive_timeout(limits::KEEP_ALIVE_TIMEOUT.count());
    server.set_slow_client_limits(_options.head_time, _options.body_grace);

    // Everything the head of a request decides is answered before its body is read; a client
    // that asks before sending it (Expect: 100-continue) gets that answer instead of the go.
    server.set_pre_routing_handler(
        [this](const httplib::Request& req,
               httplib::Response& res) -> httplib::Server::HandlerResponse {
            return _refused(req, res) ? httplib::Server::HandlerResponse::Handled
                                      : httplib::Server::HandlerResponse::Unhandled;
        });
    server.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
            return _refused(req, res) ? res.status : 100;
        });

    // The library adds its keep-alive terms to every answer, a closing one too.
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.get_header_value("Connection") == "close")
            res.headers.erase("Keep-Alive");
    });

    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        // A load balancer asks every few seconds; only a failed check is worth a line.
        if (req.path == "/healthz" && res.status == 200)
            return;
        // The path only: queries and bodies may carry the sign-in state.
        qCInfo(lcHttp, "%s %s %d", req.method.c_str(), req.path.c_str(), res.status);
    });

    // Every failed request ends its connection: its body may not have been read.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            GuardedServer::close_after_answer();
            if (!res.has_header("Connection"))
                res.set_header("Connection", "close");
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            // The library reports a read cut short at a limit as a malformed request.
            if (GuardedServer::stopped_reading())
                res.status = 503;
            else if (GuardedServer::too_slow())
                res.status = 408;
            else if (GuardedServer::head_too_large())
                res.status = 431;
            else if (GuardedServer::body_too_large())
                res.status = 413;
            const char* message = "The request failed";
            for (const auto& [status, text] : kErrorTexts) {
                if (status == res.status)
                    message = text;
            }
            json_error(res, res.status, message);
            return httplib::Server::HandlerResponse::Handled;
        }));

    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(ep);
            } catch (const StoreUnavailable& e) {
                // The database is away (restarting, say): a retry later may well work.
                qCWarning(lcHttp, "Request failed: %s", e.what());
                res.set_header("Retry-After", "5");
                json_error(res, 503, "The history database is unavailable; try again soon");
                return;
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            qCCritical(lcHttp, "Request failed: %s", what.c_str());
            json_error(res, 500, "Internal error: " + what);
        });

    server.Post("/analyze", [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
        _analyze_upload(req, res, reader);
    });
    server.Get("/sessions/history",
               [this](const httplib::Request& req, httplib::Response& res) { _history(req, res); });
    // For the load balancer: 200 only while this instance can serve an upload. The models are
    // loaded before the port opens, so what remains to ask is the database.
    server.Get("/healthz",
               [this](const httplib::Request&, httplib::Response& res) { _health(res); });
    server.Get("/auth.html", [this](const httplib::Request& req, httplib::Response& res) {
        _sign_in_page(req, res);
    });
    server.Post("/auth/token", [this](const httplib::Request& req, httplib::Response& res) {
        _issue_token(req, res);
    });
}

// Reads a multipart upload: the video into `upload`, the text parts into `request`. False when
// the body cannot be taken; the answer is given then.
bool Service::_read_upload(const httplib::ContentReader& reader, httplib::Response& res,
                           Upload& upload, AnalysisRequest& request) {
    bool has_video = false;
    std::string part;
    std::string problem;
    const bool read = reader(
        [&](const httplib::MultipartFormData& header) {
            part = header.name;
            if (part == "video") {
                if (has_video) {
                    problem = "The upload has more than one \"video\" part";
                    return false;
                }
                has_video = true;
                upload.open(_options.temp_dir);
            }
            return true;
        },
        [&](const char* data, std::size_t length) {
            std::string* text = part == "description" ? &request.description
                                : part == "narration" ? &request.narration
                                                      : nullptr;
            if (part == "video") {
                // A failure to store it is answered once the body is read.
                upload.write(data, length);
            } else if (text) {
                if (text->size() + length > _options.max_text_part) {
                    problem = "The \"" + part + "\" part is too long";
                    return false;
                }
                text->append(data, length);
            }
            return true;
        });
    if (!read || over_limit(res) || GuardedServer::too_slow()) {
        if (GuardedServer::stopped_reading())
            json_error(res, 503, "The analyzer is stopping; try again soon");
        else if (GuardedServer::too_slow())
            json_error(res, 408, "The upload came too slowly");
        else if (over_limit(res))
            json_error(res, 413, "The upload is larger than this service takes");
        else
            json_error(res, 400,
                       problem.empty() ? "The body is not valid multipart/form-data" : problem);
        return false;
    }
    if (!has_video) {
        json_error(res, 400, "The upload has no \"video\" part");
        return false;
    }
    if (upload.error != 0) {
        const std::string reason = std::strerror(upload.error);
        qCCritical(lcAnalyzer, "Cannot store an upload: %s", reason.c_str());
        json_error(res, out_of_space(upload.error) ? 507 : 500,
                   "The analyzer cannot store the upload: " + reason);
        return false;
    }
    if (upload.size == 0) {
        json_error(res, 422, "The video is empty");
        return false;
    }
    return true;
}

void Service::_analyze_upload(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    if (!req.is_multipart_form_data()) {
        // Read it off the connection (within the limit) so the client gets to read the
        // answer.
        reader([](const char*, std::size_t) { return true; });
        if (GuardedServer::too_slow())
            json_error(res, 408, "The upload came too slowly");
        else if (over_limit(res))
            json_error(res, 413, "The upload is larger than this service takes");
        else
            json_error(res, 400, "Expected a multipart/form-data body with a \"video\" part");
        return;
    }
    Upload upload;
    AnalysisRequest request;
    if (!_read_upload(reader, res, upload, request))
        return;
    request.video_path = upload.path();

    // An unknown token (a production token, say) still gets its diagnosis; only history
    // needs the account.
    const std::string token = bearer_token(req);
    std::optional<std::int64_t> account;
    try {
        account = token.empty() ? std::nullopt : _store.account_for_token(token);
        if (!token.empty() && !account)
            qCWarning(lcHttp, "Upload with an unknown token: the session is not kept");
    } catch (const StoreUnavailable& e) {
        // As when keeping it fails below: the diagnosis does not wait for the history.
        qCCritical(lcAnalyzer, "The session is not kept in history: %s", e.what());
    }

    const AnalysisSlot::Turn turn = _slot.acquire();
    if (!turn || _stopping) {
        res.set_header("Retry-After", "60");
        json_error(res, 503,
                   _stopping ? "The analyzer is stopping; try again soon"
                             : "The analyzer is busy with other recordings; try again soon");
        return;
    }
    // The analysis ends at its next check when the service stops or the client goes away;
    // the budget bounds it otherwise.
    Budget budget;
    request.budget = &budget;
    {
        std::lock_guard lock(_running_mutex);
        _running = &budget;
    }
    if (_stopping)
        budget.cancel("the analyzer is stopping");
    const auto gone =
        GuardedServer::watch_client([&budget] { budget.cancel("the client went away"); });
    qCInfo(lcAnalyzer, "Analysing an upload of %zu bytes", upload.size);
    Json record;
    try {
        struct Unregister {
            Service* service;
            ~Unregister() {
                std::lock_guard lock(service->_running_mutex);
                service->_running = nullptr;
            }
        } unregister{this};
        record = _analyze(request);
    } catch (const Cancelled& e) {
        qCWarning(lcAnalyzer, "Analysis stopped: %s", e.what());
        GuardedServer::close_after_answer();
        res.set_header("Retry-After", "60");
        json_error(res, 503, std::string("The analysis was stopped: ") + e.what());
        return;
    } catch (const BadInput& e) {
        qCWarning(lcAnalyzer, "Upload refused: %s", e.what());
        json_error(res, 422, e.what());
        return;
    } catch (const std::exception& e) {
        qCCritical(lcAnalyzer, "Analysis failed: %s", e.what());
        json_error(res, 500, std::string("Analysis failed: ") + e.what());
        return;
    }
    if (!record.is_object()) {
        json_error(res, 500, "Analysis failed: no record");
        return;
    }
    if (account) {
        try {
            _store.add_session(*account, req.get_header_value("X-Device-ID"), record);
        } catch (const std::exception& e) {
            // The diagnosis is what the user waits for; history is kept when it can be.
            qCCritical(lcAnalyzer, "Cannot keep the session in history: %s", e.what());
        }
    }
    res.set_content(dump(record), "application/json; charset=utf-8");
}

void Service::_history(const httplib::Request& req, httplib::Response& res) {
    const std::string token = bearer_token(req);
    std::optional<std::int64_t> account;
    std::vector<HistoryStore::Session> stored;
    try {
        if (!token.empty())
            account = _store.account_for_token(token);
        if (account)
            stored = _store.sessions(*account);
    } catch (const StoreUnavailable& e) {
        database_unavailable(res, e);
        return;
    }
    if (!account) {
        res.set_header("WWW-Authenticate", "Bearer");
        json_error(res, 401,
                   token.empty() ? "Sign in first: no token" : "Sign in again: unknown token");
        return;
    }
    Json sessions = Json::array();
    for (auto& s : stored)
        sessions.push_back(Json{{"summary", std::move(s.summary)},
                                {"created_at", std::move(s.created_at)},
                                {"diagnosis", std::move(s.record)}});
    const Json body{{"sessions", std::move(sessions)},
                    {"tier", _options.public_url ? "team" : "local"},
                    {"limit", _store.limit()}};
    res.set_content(dump(body), "application/json; charset=utf-8");
}

// For the load balancer: 200 only while this instance can serve an upload. The models are
// loaded before the port opens, so what remains to ask is the database.
void Service::_health(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!_store.healthy()) {
        qCWarning(lcAnalyzer, "Health check: the history database does not answer");
        res.set_header("Retry-After", std::to_string(limits::RETRY_AFTER.count()));
        json_error(res, 503, "The history database does not answer");
        return;
    }
    res.set_content(dump(Json{{"status", "ok"}, {"database", "ok"}, {"models", "loaded"}}),
                    "application/json; charset=utf-8");
}

void Service::_sign_in_page(const httplib::Request& req, httplib::Response& res) {
    const std::string redirect_uri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    if (!valid_sign_in_link(redirect_uri, state, res))
        return;
    html(res, 200,
         sign_in_page(redirect_uri, state,
                      _options.public_url ? _options.public_url->origin() : std::string()));
}

void Service::_issue_token(const httplib::Request& req, httplib::Response& res) {
    // Only our own page may ask: another site's form must not sign anyone in.
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && !_own_origin(origin)) {
        html(res, 403, message_page("Sign-in refused", "The request did not come from this page."));
        return;
    }
    const std::string redirect_uri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    if (!valid_sign_in_link(redirect_uri, state, res))
        return;
    std::string token;
    try {
        token = _store.issue_token();
    } catch (const StoreUnavailable& e) {
        qCCritical(lcAnalyzer, "History database unavailable: %s", e.what());
        res.set_header("Retry-After", std::to_string(limits::RETRY_AFTER.count()));
        html(res, 503,
             message_page("Sign-in not possible right now",
                          "The service's database does not answer. Try again in a minute."));
        return;
    }
    qCInfo(lcAnalyzer, "Issued a sign-in token");
    const std::string location = redirect_location(redirect_uri, token, state);
    res.set_header("Location", location);
    html(res, 303, message_page("Signed in", "Return to Korvel: it now holds your sign-in."));
}

} // namespace korvel::analyzer
