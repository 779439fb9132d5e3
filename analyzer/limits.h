#pragma once
// Every bound the analyzer's service puts on what a client may send or hold. The tray's own
// requests (one user, recordings of at most 60 s, a few hundred MB at full resolution) stay far
// inside them. The pipeline's own bounds (length read, frames kept) are in analyzer/pipeline,
// and what one analysis may spend (streams, picture size, decoded pixels and frames, wall time)
// in analyzer/pipeline/budget.h.

#include <chrono>
#include <cstddef>

namespace korvel::analyzer::limits {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// POST /analyze: the whole multipart body, however it is sent (Content-Length or chunked);
// --max-upload-mib replaces it.
constexpr std::size_t UPLOAD_BYTES = 512 * MIB;
// Each text part of an upload (description, narration).
constexpr std::size_t TEXT_PART_BYTES = 1 * MIB;
// Each line of a part's head in a multipart body (Content-Disposition and the like), without its
// CRLF; a longer one is refused (400) before the library's parser sees it.
constexpr std::size_t MULTIPART_HEADER_LINE_BYTES = 1 * KIB;
// POST /auth/token: the sign-in form (redirect_uri and state).
constexpr std::size_t SIGN_IN_FORM_BYTES = 8 * KIB;

// A request's line and headers together, and how many headers.
constexpr std::size_t REQUEST_HEAD_BYTES = 64 * KIB;
constexpr std::size_t REQUEST_HEADERS = 100;

// Uploads waiting for the running analysis, and for how long.
constexpr int WAITING_UPLOADS = 2;
constexpr std::chrono::milliseconds UPLOAD_WAIT = std::chrono::seconds(60);

// Silence from a client in the middle of a request, or on a kept-alive connection between two.
constexpr std::chrono::seconds READ_TIMEOUT{30};
constexpr std::chrono::seconds WRITE_TIMEOUT{30};
constexpr std::chrono::seconds KEEP_ALIVE_TIMEOUT{5};
// A client that sends slowly holds a worker: the request line and headers must all arrive
// within HEAD_TIME of the request's first byte, and a body, after BODY_GRACE, at no less than
// BODY_MIN_RATE on average (a 300-MB upload over loopback takes seconds). Otherwise: 408.
constexpr std::chrono::seconds HEAD_TIME{10};
constexpr std::chrono::seconds BODY_GRACE{10};
constexpr std::size_t BODY_MIN_RATE = 64 * KIB; // bytes a second

// Connections served at once; one more is answered 503 at once and closed, asked to come back
// after RETRY_AFTER.
constexpr std::size_t WORKERS = 8;
constexpr std::chrono::seconds RETRY_AFTER{5};

// After a refusal, the rest of what the client still sends is read and dropped for this long,
// so that it reads the answer instead of a reset connection.
constexpr std::chrono::seconds DRAIN_AFTER_REFUSAL{2};

// On a socket shared with the service manager the accepting loop polls this often, for a stop
// or the idle exit (a shutdown, which would wake it at once, would close the shared socket).
constexpr std::chrono::milliseconds ACCEPT_POLL{250};

} // namespace korvel::analyzer::limits
