#include "mcp/transport.h"

#include "core/ipc.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace korvel::mcp {

StdioTransport::StdioTransport(int in_fd, int out_fd, QObject* parent)
    : QObject(parent), _in_fd(in_fd), _out_fd(out_fd) {}

void StdioTransport::start() {
    // One read per readiness report and no O_NONBLOCK: the descriptor may be shared with the
    // client's own terminal, whose mode must not change under it.
    _notifier = new QSocketNotifier(_in_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &StdioTransport::_read);
}

void StdioTransport::_read() {
    char chunk[64 * 1024];
    ssize_t n;
    do {
        n = ::read(_in_fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n > 0) {
        _take(chunk, n);
        return;
    }
    // End of input (or an input that cannot be read any more): a last line without its line
    // end still counts.
    _notifier->setEnabled(false);
    if (!_skipping && !_line.isEmpty()) {
        QByteArray line;
        line.swap(_line);
        emit line_received(line);
    }
    emit input_ended();
}

void StdioTransport::_take(const char* data, qsizetype size) {
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* stop = nl ? nl : end;
        if (!_skipping) {
            if (_line.size() + (stop - p) > MAX_LINE_BYTES) {
                _line.clear();
                _line.squeeze();
                _skipping = true;
                emit line_too_long();
            } else {
                _line.append(p, stop - p);
            }
        }
        if (!nl)
            return;
        p = nl + 1;
        if (_skipping) {
            _skipping = false;
            continue;
        }
        QByteArray line;
        line.swap(_line);
        emit line_received(line);
    }
}

bool StdioTransport::send(const DiagnosisResponse& message) {
    if (_output_closed)
        return false;
    std::string text = serialize_compact(message, MAX_MESSAGE_BYTES);
    text += '\n';
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(_out_fd, p, left);
        if (n >= 0) {
            p += n;
            left -= std::size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made the pipe non-blocking: wait until the client reads.
            pollfd pfd{_out_fd, POLLOUT, 0};
            (void)::poll(&pfd, 1, -1);
            continue;
        }
        _output_closed = true;
        emit output_closed();
        return false;
    }
    return true;
}

} // namespace korvel::mcp
