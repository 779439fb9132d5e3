#pragma once

#include "core/ipc.h"

#include "core/record.h"

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

namespace korvel::mcp {

// Newline-delimited messages on two file descriptors: lines in, one compact JSON text per line
// out. A line is held whole only up to MAX_LINE_BYTES; a longer one is reported once and then
// skipped to its end without being kept, so memory stays bounded whatever the client sends.
class StdioTransport : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype MAX_LINE_BYTES = 4 * 1024 * 1024;
    // The largest message sent: an answer about the largest IPC file holds the record twice
    // (as Markdown and as structured content), each escaped, or the file's text escaped once.
    static constexpr std::size_t MAX_MESSAGE_BYTES = 4 * MAX_IPC_TEXT_BYTES;

    StdioTransport(int in_fd, int out_fd, QObject* parent = nullptr);

    void start();
    // Writes one message and its line end; false once the other side has closed its end.
    bool send(const DiagnosisResponse& message);

signals:
    void line_received(const QByteArray& line);
    void line_too_long();
    void input_ended();
    void output_closed();

private:
    void _read();
    void _take(const char* data, qsizetype size);

    int _in_fd;
    int _out_fd;
    QSocketNotifier* _notifier = nullptr;
    QByteArray _line;
    bool _skipping = false;
    bool _output_closed = false;
};

} // namespace korvel::mcp
