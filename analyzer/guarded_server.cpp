#include "analyzer/guarded_server.h"

#include "analyzer/limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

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

// As wait_for, in slices, giving up once the server stops (its socket is closed).
bool wait_while_serving(socket_t sock, short events, int timeout_ms,
                        const std::atomic<socket_t>& server) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (server != INVALID_SOCKET) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        if (wait_for(sock, events, int(std::min<long long>(left.count(), 100))))
            return true;
    }
    return false;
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

// Follows a multipart body as the library's parser reads it, and tells when a line of a part's
// head is longer than limits::MULTIPART_HEADER_LINE_BYTES: the library matches those lines with a
// recursive regular expression, which a long line can run past the end of a small thread stack.
// A part's head starts after a line that ends with the boundary and ends at an empty line; lines
// end with CRLF only, as the parser's do. A chunked body is followed through its chunks.
class PartHeadWatch {
public:
    PartHeadWatch(const std::string& boundary, bool chunked)
        : _dash_boundary("--" + boundary), _chunked(chunked) {}

    // False once a line of a part's head is too long.
    bool feed(const char* data, std::size_t size) {
        if (!_chunked)
            return scan(data, size);
        while (size > 0) {
            if (_chunk_state == ChunkState::Data) {
                const std::size_t n = std::min(size, _chunk_left);
                if (!scan(data, n))
                    return false;
                data += n;
                size -= n;
                _chunk_left -= n;
                if (_chunk_left == 0)
                    _chunk_state = ChunkState::DataEnd;
                continue;
            }
            const char c = *data++;
            --size;
            if (_chunk_state == ChunkState::Size) {
                if (c == '\n') {
                    _chunk_state = _chunk_left > 0 ? ChunkState::Data : ChunkState::Trailer;
                    _chunk_extension = false;
                } else if (!_chunk_extension && std::isxdigit(static_cast<unsigned char>(c))) {
                    // The library refuses a size this large; no need to follow it.
                    if (_chunk_left > (SIZE_MAX >> 4))
                        return true;
                    _chunk_left =
                        _chunk_left * 16 +
                        std::size_t(std::isdigit(static_cast<unsigned char>(c))
                                        ? c - '0'
                                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
                } else if (c != '\r') {
                    _chunk_extension = true;
                }
            } else if (_chunk_state == ChunkState::DataEnd && c == '\n') {
                _chunk_state = ChunkState::Size;
            }
        }
        return true;
    }

private:
    enum class ChunkState { Size, Data, DataEnd, Trailer };

    bool scan(const char* data, std::size_t size) {
        const std::size_t keep = _dash_boundary.size() + 2;
        while (size > 0) {
            const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
            const std::size_t n = lf ? std::size_t(lf - data) + 1 : size;
            const bool crlf = lf && (n >= 2 ? data[n - 2] == '\r' : _last_cr);
            _line_length += n;
            if (_in_head && _line_length > limits::MULTIPART_HEADER_LINE_BYTES + 2)
                return false;
            _tail.append(data, n);
            if (_tail.size() > keep)
                _tail.erase(0, _tail.size() - keep);
            _last_cr = data[n - 1] == '\r';
            if (crlf) {
                if (_in_head && _line_length == 2)
                    _in_head = false;
                else if (std::string_view(_tail)
                             .substr(0, _tail.size() - 2)
                             .ends_with(_dash_boundary))
                    _in_head = true;
                _line_length = 0;
                _tail.clear();
                _last_cr = false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    const std::string _dash_boundary;
    const bool _chunked;
    ChunkState _chunk_state = ChunkState::Size;
    std::size_t _chunk_left = 0;
    bool _chunk_extension = false;
    std::size_t _line_length = 0;
    std::string _tail;
    bool _last_cr = false;
    bool _in_head = false;
};

// The boundary of a multipart body, read as the library reads it; empty if none.
std::string multipart_boundary(const httplib::Request& req) {
    const std::string type = req.get_header_value("Content-Type");
    const std::size_t at = type.find("boundary=");
    if (at == std::string::npos)
        return {};
    const std::size_t begin = at + std::strlen("boundary=");
    std::string boundary = type.substr(begin, type.find(';', at) - begin);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    return boundary;
}

// One client connection: reads buffered, each byte handed to the library counted against the
// limit of the part of the request it belongs to.
class Connection final : public httplib::Stream {
public:
    Connection(socket_t sock, int read_timeout_ms, int write_timeout_ms,
               std::chrono::milliseconds head_time, std::chrono::milliseconds body_grace,
               const std::atomic<socket_t>& server)
        : _sock(sock), _read_timeout_ms(read_timeout_ms), _write_timeout_ms(write_timeout_ms),
          _head_time(head_time), _body_grace(body_grace), _server(server) {}

    // A new request starts: its line and headers come next.
    void begin_request() {
        _limit = limits::REQUEST_HEAD_BYTES;
        _counted = 0;
        _in_body = false;
        _head_too_large = false;
        _body_too_large = false;
        _too_slow = false;
        _stopped_reading = false;
        _written = 0;
        _deadline = Clock::now() + _head_time;
    }
    void begin_body(std::size_t limit, const httplib::Request& req) {
        _limit = limit;
        _counted = 0;
        _in_body = true;
        _body_start = Clock::now();
        _watch.reset();
        if (const std::string boundary = multipart_boundary(req);
            req.is_multipart_form_data() && !boundary.empty()) {
            const std::string coding = req.get_header_value("Transfer-Encoding");
            _watch.emplace(boundary, !coding.empty());
        }
    }

    bool head_too_large() const { return _head_too_large; }
    bool body_too_large() const { return _body_too_large; }
    bool too_slow() const { return _too_slow; }
    bool stopped_reading() const { return _stopped_reading; }
    bool answered() const { return _written > 0; }
    void close_after_answer() { _closing = true; }
    bool closing() const { return _closing; }

    // The next request's first byte is here (or the client closed); false after `timeout_ms`
    // without one, or once the server stops.
    bool wait_for_request(int timeout_ms, const std::atomic<socket_t>& server) const {
        // In slices, so that a stopping server does not wait for idle connections.
        return _begin < _end || wait_while_serving(_sock, POLLIN, timeout_ms, server);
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
            // The head must be in by its deadline; a body's bytes so far must have come at the
            // minimum rate since the grace period ended.
            const auto due =
                _in_body ? _body_start + _body_grace +
                               std::chrono::milliseconds(_counted * 1000 / limits::BODY_MIN_RATE)
                         : _deadline;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            // A stopping server does not wait for a request still being sent.
            if (left <= 0 ||
                !wait_while_serving(_sock, POLLIN, int(std::min<long long>(left, _read_timeout_ms)),
                                    _server)) {
                _stopped_reading = _server == INVALID_SOCKET;
                _too_slow = !_stopped_reading && left <= _read_timeout_ms;
                return -1;
            }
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
        if (_in_body && _watch && !_watch->feed(_buffer.data() + _begin, n))
            return -1;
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
    const std::chrono::milliseconds _head_time;
    const std::chrono::milliseconds _body_grace;
    const std::atomic<socket_t>& _server;
    Clock::time_point _deadline;
    Clock::time_point _body_start;
    std::array<char, 16 * 1024> _buffer{};
    std::size_t _begin = 0;
    std::size_t _end = 0;
    std::size_t _limit = 0;
    std::size_t _counted = 0;
    std::size_t _written = 0;
    bool _in_body = false;
    bool _head_too_large = false;
    bool _body_too_large = false;
    bool _too_slow = false;
    bool _stopped_reading = false;
    bool _closing = false;
    std::optional<PartHeadWatch> _watch;
};

// The connection whose request runs on this thread: the library's handlers get the request,
// not the stream.
thread_local Connection* current = nullptr;

// An answer written here, where the library gives none.
std::string answer(const std::string& status, const std::string& message,
                   const std::string& headers = {}) {
    const std::string body = R"({"error":")" + message + R"("})";
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json; charset=utf-8\r\n" +
           headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Set on the thread that answers connections beyond the workers.
thread_local bool refusing = false;

// limits::WORKERS threads serve connections; a connection that finds them all taken goes to
// one more thread, which answers it 503 at once, instead of waiting in line behind clients
// that may hold their workers for long.
class Workers final : public httplib::TaskQueue {
public:
    Workers(std::size_t count, std::chrono::milliseconds idle_exit, std::function<void()> on_idle)
        : _count(count), _idle_exit(idle_exit), _on_idle(std::move(on_idle)),
          _last_busy(Clock::now()) {
        for (std::size_t i = 0; i < count; ++i)
            _threads.emplace_back([this] { work(_jobs, false); });
        _threads.emplace_back([this] { work(_refusals, true); });
    }
    ~Workers() override = default;

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(_mutex);
            ++_open;
            if (_taken < _count) {
                ++_taken;
                _jobs.push_back(std::move(fn));
            } else {
                _refusals.push_back(std::move(fn));
            }
        }
        _ready.notify_all();
    }

    void shutdown() override {
        {
            std::lock_guard lock(_mutex);
            _shutdown = true;
        }
        _ready.notify_all();
        for (auto& thread : _threads)
            thread.join();
    }

    // Called by the library's accepting loop each time its wait for a connection times out.
    void on_idle() override {
        if (_idle_exit.count() <= 0 || _idled)
            return;
        {
            std::lock_guard lock(_mutex);
            if (_open > 0 || Clock::now() - _last_busy < _idle_exit)
                return;
        }
        _idled = true;
        _on_idle();
    }

private:
    void work(std::deque<std::function<void()>>& queue, bool refuse) {
        refusing = refuse;
        std::unique_lock lock(_mutex);
        for (;;) {
            _ready.wait(lock, [&] { return !queue.empty() || _shutdown; });
            if (queue.empty())
                return;
            auto fn = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            if (!refuse)
                --_taken;
            --_open;
            _last_busy = Clock::now();
        }
    }

    const std::size_t _count;
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _jobs;
    std::deque<std::function<void()>> _refusals;
    std::size_t _taken = 0;
    bool _shutdown = false;
    std::vector<std::thread> _threads;
    const std::chrono::milliseconds _idle_exit;
    const std::function<void()> _on_idle;
    std::size_t _open = 0;        // connections enqueued and not yet closed, refusals included
    Clock::time_point _last_busy; // when the last one closed
    bool _idled = false;          // the accepting thread's own
};

// Answers a connection that found no free worker, without waiting on the client: what it has
// sent so far is read so that closing does not reset the connection under the answer.
void refuse(socket_t sock) {
    const std::string text =
        answer("503 Service Unavailable",
               "The analyzer is serving as many clients as it can; try again soon",
               "Retry-After: " + std::to_string(limits::RETRY_AFTER.count()) + "\r\n");
    // A new connection's send buffer is empty: the short answer goes at once.
    ::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
    std::array<char, 4096> buffer{};
    while (::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
    ::close(sock);
}

} // namespace

GuardedServer::GuardedServer(BodyLimit body_limit)
    : _body_limit(std::move(body_limit)), _head_time(limits::HEAD_TIME),
      _body_grace(limits::BODY_GRACE) {
    new_task_queue = [this] { return new Workers(limits::WORKERS, _idle_exit, _on_idle); };
}

GuardedServer::~GuardedServer() {
    if (_adopted != INVALID_SOCKET)
        ::close(_adopted);
}

void GuardedServer::adopt_listening_socket(socket_t fd) {
    _adopted = fd;
    svr_sock_ = fd;
    // Without a shutdown nothing wakes a blocked accept(): the loop waits in short polls and
    // sees the stop at the next one.
    set_idle_interval(std::chrono::duration_cast<std::chrono::microseconds>(limits::ACCEPT_POLL));
}

void GuardedServer::set_idle_exit(std::chrono::milliseconds idle, std::function<void()> on_idle) {
    _idle_exit = idle;
    _on_idle = std::move(on_idle);
    set_idle_interval(std::chrono::duration_cast<std::chrono::microseconds>(limits::ACCEPT_POLL));
}

void GuardedServer::stop() {
    if (_adopted == INVALID_SOCKET)
        httplib::Server::stop();
    else
        svr_sock_ = INVALID_SOCKET; // closed by the destructor, after the loop has left it
}

void GuardedServer::set_slow_client_limits(std::chrono::milliseconds head_time,
                                           std::chrono::milliseconds body_grace) {
    _head_time = head_time;
    _body_grace = body_grace;
}

bool GuardedServer::too_slow() {
    return current && current->too_slow();
}

bool GuardedServer::head_too_large() {
    return current && current->head_too_large();
}

bool GuardedServer::body_too_large() {
    return current && current->body_too_large();
}

bool GuardedServer::stopped_reading() {
    return current && current->stopped_reading();
}

GuardedServer::ClientWatch::ClientWatch(socket_t sock, std::function<void()> on_gone)
    : _wake(::eventfd(0, EFD_CLOEXEC)) {
    if (_wake < 0)
        return;
    _thread = std::thread([this, sock, on_gone = std::move(on_gone)] {
        // POLLRDHUP: the client closed (or shut its sending side: an HTTP client waiting for
        // its answer does neither). Bytes of a next request do not wake it.
        std::array<pollfd, 2> fds{pollfd{sock, POLLRDHUP, 0}, pollfd{_wake, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds.data(), fds.size(), -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[1].revents != 0)
                return;
            if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))
                on_gone();
            return;
        }
    });
}

GuardedServer::ClientWatch::~ClientWatch() {
    if (_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(_wake, &one, sizeof(one));
        _thread.join();
    }
    if (_wake >= 0)
        ::close(_wake);
}

std::unique_ptr<GuardedServer::ClientWatch>
GuardedServer::watch_client(std::function<void()> on_gone) {
    if (!current)
        return nullptr;
    return std::make_unique<ClientWatch>(current->socket(), std::move(on_gone));
}

void GuardedServer::close_after_answer() {
    if (current)
        current->close_after_answer();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (refusing) {
        refuse(sock);
        return false;
    }
    Connection connection(sock, milliseconds(read_timeout_sec_, read_timeout_usec_),
                          milliseconds(write_timeout_sec_, write_timeout_usec_), _head_time,
                          _body_grace, svr_sock_);
    current = &connection;
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!connection.wait_for_request(int(keep_alive_timeout_sec_ * 1000), svr_sock_))
            break;
        connection.begin_request();
        bool closed = false;
        ok = process_request(connection, left == 1, closed, [&](httplib::Request& req) {
            connection.begin_body(_body_limit(req), req);
        });
        // The library gives up without an answer on a request line it could not read.
        if (!ok && !connection.answered() &&
            (connection.head_too_large() || connection.too_slow())) {
            const std::string text =
                connection.too_slow() ? answer("408 Request Timeout", "The request came too slowly")
                                      : answer("414 URI Too Long", "The request line is too long");
            connection.write(text.data(), text.size());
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
