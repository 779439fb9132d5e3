#include "analyzer/guarded_server.h"

#include "analyzer/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace korvel::analyzer {

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds(time_t sec, time_t usec) {
    return int(sec * 1000 + usec / 1000);
}

// Waits until the socket is ready for `events`; false on a timeout or an error.
bool wait_for(socket_t sock, short events, int timeout_ms) {
    pollfd pfd{sock, events, 0};
    for (;;) {
        const int n = ::poll(&pfd, 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

void address_of(socket_t sock, bool remote, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((remote ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0)
        return;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
        port = ntohs(in6->sin6_port);
    } else {
        return;
    }
    ip = text.data();
}

// One client connection: reads buffered, each byte handed to the library counted against the
// limit of the part of the request it belongs to.
class Connection final : public httplib::Stream {
public:
    Connection(socket_t sock, int read_timeout_ms, int write_timeout_ms)
        : _sock(sock), _read_timeout_ms(read_timeout_ms), _write_timeout_ms(write_timeout_ms) {}

    // A new request starts: its line and headers come next.
    void begin_request() {
        _limit = limits::REQUEST_HEAD_BYTES;
        _counted = 0;
        _in_body = false;
        _head_too_large = false;
        _body_too_large = false;
        _written = 0;
    }
    void begin_body(std::size_t limit) {
        _limit = limit;
        _counted = 0;
        _in_body = true;
    }

    bool head_too_large() const { return _head_too_large; }
    bool body_too_large() const { return _body_too_large; }
    bool answered() const { return _written > 0; }
    void close_after_answer() { _closing = true; }
    bool closing() const { return _closing; }

    // The next request's first byte is here (or the client closed); false after `timeout_ms`
    // without one, or once the server stops.
    bool wait_for_request(int timeout_ms, const std::atomic<socket_t>& server) const {
        if (_begin < _end)
            return true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        // In slices, so that a stopping server does not wait for idle connections.
        while (server != INVALID_SOCKET) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            if (wait_for(_sock, POLLIN, int(std::min<long long>(left.count(), 100))))
                return true;
        }
        return false;
    }

    bool is_readable() const override {
        return _begin < _end || wait_for(_sock, POLLIN, _read_timeout_ms);
    }
    bool is_writable() const override { return wait_for(_sock, POLLOUT, _write_timeout_ms); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (_counted >= _limit) {
            (_in_body ? _body_too_large : _head_too_large) = true;
            return -1;
        }
        if (_begin == _end) {
            if (!wait_for(_sock, POLLIN, _read_timeout_ms))
                return -1;
            ssize_t n;
            do {
                n = ::recv(_sock, _buffer.data(), _buffer.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            _begin = 0;
            _end = std::size_t(n);
        }
        const std::size_t n = std::min({size, _end - _begin, _limit - _counted});
        std::memcpy(ptr, _buffer.data() + _begin, n);
        _begin += n;
        _counted += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        if (!wait_for(_sock, POLLOUT, _write_timeout_ms))
            return -1;
        ssize_t n;
        do {
            n = ::send(_sock, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            _written += std::size_t(n);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(_sock, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(_sock, false, ip, port);
    }
    socket_t socket() const override { return _sock; }

    // Ends the connection. After a refusal the client may still be sending: closing with its
    // bytes unread would reset the connection and could lose the answer, so the sending side
    // is shut first and what still comes is dropped until the client closes or time is up.
    void close() {
        if (_closing) {
            ::shutdown(_sock, SHUT_WR);
            const auto deadline = Clock::now() + limits::DRAIN_AFTER_REFUSAL;
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0 || !wait_for(_sock, POLLIN, int(left.count())))
                    break;
                const ssize_t n = ::recv(_sock, _buffer.data(), _buffer.size(), 0);
                if (n == 0 || (n < 0 && errno != EINTR))
                    break;
            }
        }
        ::shutdown(_sock, SHUT_RDWR);
        ::close(_sock);
    }

private:
    const socket_t _sock;
    const int _read_timeout_ms;
    const int _write_timeout_ms;
    std::array<char, 16 * 1024> _buffer{};
    std::size_t _begin = 0;
    std::size_t _end = 0;
    std::size_t _limit = 0;
    std::size_t _counted = 0;
    std::size_t _written = 0;
    bool _in_body = false;
    bool _head_too_large = false;
    bool _body_too_large = false;
    bool _closing = false;
};

// The connection whose request runs on this thread: the library's handlers get the request,
// not the stream.
thread_local Connection* current = nullptr;

std::string uri_too_long() {
    const std::string body = R"({"error":"The request line is too long"})";
    return "HTTP/1.1 414 URI Too Long\r\nContent-Type: application/json; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

GuardedServer::GuardedServer(BodyLimit body_limit) : _body_limit(std::move(body_limit)) {}

bool GuardedServer::head_too_large() {
    return current && current->head_too_large();
}

bool GuardedServer::body_too_large() {
    return current && current->body_too_large();
}

void GuardedServer::close_after_answer() {
    if (current)
        current->close_after_answer();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    Connection connection(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                          milliseconds(write_timeout_sec_, write_timeout_usec_));
    current = &connection;
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!connection.wait_for_request(int(keep_alive_timeout_sec_ * 1000), svr_sock_))
            break;
        connection.begin_request();
        bool closed = false;
        ok = process_request(connection, left == 1, closed, [&](httplib::Request& req) {
            connection.begin_body(_body_limit(req));
        });
        // The library gives up without an answer on a request line it could not read.
        if (!ok && connection.head_too_large() && !connection.answered()) {
            const std::string answer = uri_too_long();
            connection.write(answer.data(), answer.size());
            connection.close_after_answer();
        }
        if (!ok || closed || connection.closing())
            break;
    }
    current = nullptr;
    connection.close();
    return ok;
}

} // namespace korvel::analyzer
