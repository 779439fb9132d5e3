#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace korvel::analyzer {

// The HTTP library's server with each connection read here, so that every byte a client sends
// is counted before the library keeps any of it. The library as the system ships it (built
// with its own compile-time limits) bounds neither the number of headers nor a chunked body,
// and reads a request line or a body until it ends, however long.
//
// A request's line and headers together get limits::REQUEST_HEAD_BYTES; its body gets what
// body_limit answers once the head is read. A read past either fails, the library answers
// 400, and head_too_large() / body_too_large() tell the error handler which it was.
//
// A slow client is cut off: the head must arrive within a set time of its first byte and a body
// at a minimum rate after a grace period (limits::HEAD_TIME, BODY_GRACE, BODY_MIN_RATE), or the
// request is answered 408 (too_slow()). Connections beyond limits::WORKERS are answered 503
// at once rather than left waiting for a worker.
class GuardedServer : public httplib::Server {
public:
    // Watches a client's connection while its request is served: on_gone is called once, on
    // the watch's own thread, when the client closes or resets it. Destroying the watch ends it.
    class ClientWatch {
    public:
        ClientWatch(socket_t sock, std::function<void()> on_gone);
        ~ClientWatch();
        ClientWatch(const ClientWatch&) = delete;
        ClientWatch& operator=(const ClientWatch&) = delete;

    private:
        int _wake = -1;
        std::thread _thread;
    };

    using BodyLimit = std::function<std::size_t(const httplib::Request&)>;

    explicit GuardedServer(BodyLimit body_limit);
    ~GuardedServer() override;

    // What the connection of the request running on this thread ran into.
    static bool head_too_large();
    static bool body_too_large();
    static bool too_slow();
    // The server stopped while the request was still being read.
    static bool stopped_reading();
    // A watch on the connection of the request running on this thread; null when there is none.
    static std::unique_ptr<ClientWatch> watch_client(std::function<void()> on_gone);
    // The connection of the request running on this thread ends after this answer: the rest of
    // what the client sends is read and dropped for a short while, then it is closed.
    static void close_after_answer();

    void set_slow_client_limits(std::chrono::milliseconds head_time,
                                std::chrono::milliseconds body_grace);

    // Serves on a socket that another process bound and listens on too (the service manager's,
    // under socket activation). Stopping then leaves it listening: the library's stop() shuts a
    // socket down, which would end the listening for its owner as well.
    void adopt_listening_socket(socket_t fd);
    // Once no connection has been open for `idle`, on_idle runs on the accepting thread (once).
    void set_idle_exit(std::chrono::milliseconds idle, std::function<void()> on_idle);
    // Hides the library's: the accepting loop ends, connections being served finish.
    void stop();

private:
    bool process_and_close_socket(socket_t sock) override;

    BodyLimit _body_limit;
    std::chrono::milliseconds _head_time;
    std::chrono::milliseconds _body_grace;
    socket_t _adopted = INVALID_SOCKET;
    std::chrono::milliseconds _idle_exit{0};
    std::function<void()> _on_idle;
};

} // namespace korvel::analyzer
