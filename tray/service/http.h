#pragma once

#include "core/errors.h"
#include "core/json_reader.h"

#include <QIODevice>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

// libcurl's process-wide set-up. Call it once from the main thread before any other thread
// exists (main does); later calls, from any thread, do nothing.
void http_global_init();

// The largest response body read. A diagnosis or a history is a few kilobytes; anything
// beyond this is refused rather than held in memory.
inline constexpr std::size_t MAX_RESPONSE_BYTES = MAX_JSON_BYTES;

// A multipart file part whose content is read from `source` while the body is sent.
struct HttpFilePart {
    std::string name;
    std::string file_name;
    std::string content_type;
    QIODevice* source = nullptr; // open for reading, at position 0
    qint64 size = 0;             // bytes to send; declared in advance as part of Content-Length
};

struct HttpRequest {
    std::string url;                  // sent as given: no normalisation
    std::vector<std::string> headers; // "Name: value"
    // A request with fields or a file is a multipart/form-data POST, otherwise a GET.
    std::vector<std::pair<std::string, std::string>> fields; // text parts, in this order
    std::optional<HttpFilePart> file;                        // after the text parts
    long connect_timeout_s = 5; // connecting, the TLS handshake included
    long wait_timeout_s = 90;   // each wait while sending or receiving (under 1 byte/s that long)
};

struct HttpResponse {
    long status = 0;
    std::string reason;
    std::string body;
};

// A failed request. text() is the client's own wording ("HTTP 500 Internal Server Error" for a
// status outside 2xx); no_connection() tells whether the service was never reached (name not
// resolved, connection refused or unreachable, TLS handshake or certificate failure, connect
// limit passed).
class HttpError : public Error {
public:
    HttpError(const std::string& text, bool no_connection, long status = 0)
        : Error(text), _no_connection(no_connection), _status(status) {}
    bool no_connection() const { return _no_connection; }
    // The answer's status when it was outside 2xx; 0 for any other failure.
    long status() const { return _status; }

private:
    bool _no_connection;
    long _status;
};

// Sends one HTTP/1.1 request on a connection of its own, without following redirects, with
// the server certificate verified against the standard CA setting (CURL_CA_BUNDLE, else
// SSL_CERT_FILE / SSL_CERT_DIR, else the system's). Returns only for a 2xx status; throws
// HttpError otherwise.
HttpResponse http_send(const HttpRequest& request);

} // namespace korvel
