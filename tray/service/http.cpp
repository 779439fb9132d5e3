#include "tray/service/http.h"

#include "tray/service/curl_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvel {

namespace {

std::once_flag g_curl_once;
Curl g_curl;
std::string g_curl_failure; // empty once the library is loaded and initialised

struct Transfer {
    long status = 0;
    std::string reason;
    std::string body;
    bool body_too_large = false;
    std::string read_failure; // the file part could not be read while sending
};

// The status line of each response ("HTTP/1.1 404 Not Found"); the last one is the final
// answer, interim 1xx lines come first.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->status = 0;
        t->reason.clear();
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            const size_t sp2 = line.find(' ', sp + 1);
            t->status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
            if (sp2 != std::string::npos)
                t->reason = line.substr(sp2 + 1);
        }
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > MAX_RESPONSE_BYTES) {
        t->body_too_large = true;
        return 0; // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

struct FileSource {
    QIODevice* device;
    qint64 size;
    qint64 sent = 0;
    Transfer* transfer;
};

size_t on_read_file(char* buffer, size_t size, size_t count, void* user) {
    auto* s = static_cast<FileSource*>(user);
    const qint64 want = std::min<qint64>(static_cast<qint64>(size * count), s->size - s->sent);
    if (want <= 0)
        return 0;
    const qint64 got = s->device->read(buffer, want);
    if (got <= 0) {
        // The length is already declared, so a short file cannot be sent truthfully.
        s->transfer->read_failure =
            got < 0 ? "cannot read the file: " + s->device->errorString().toStdString()
                    : "the file became shorter while it was sent";
        return CURL_READFUNC_ABORT;
    }
    s->sent += got;
    return static_cast<size_t>(got);
}

int on_seek_file(void* user, curl_off_t offset, int origin) {
    auto* s = static_cast<FileSource*>(user);
    if (origin != SEEK_SET || !s->device->seek(offset))
        return CURL_SEEKFUNC_CANTSEEK;
    s->sent = offset;
    return CURL_SEEKFUNC_OK;
}

struct CurlDeleter {
    void operator()(CURL* c) const { g_curl.easy_cleanup(c); }
    void operator()(curl_mime* m) const { g_curl.mime_free(m); }
    void operator()(curl_slist* l) const { g_curl.slist_free_all(l); }
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool is_no_connection(CURLcode rc, CURL* curl) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return true;
    case CURLE_OPERATION_TIMEDOUT: {
        // A time-out before the request could be sent is the connect limit passing.
        curl_off_t pretransfer = 0;
        g_curl.easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        return pretransfer == 0;
    }
    default:
        return false;
    }
}

} // namespace

void http_global_init() {
    std::call_once(g_curl_once, [] {
        g_curl_failure = load_curl(g_curl);
        if (!g_curl_failure.empty())
            return;
        const CURLcode rc = g_curl.global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            g_curl_failure =
                std::string("cannot initialise the HTTP client: ") + g_curl.easy_strerror(rc);
    });
}

HttpResponse http_send(const HttpRequest& request) {
    http_global_init();
    if (!g_curl_failure.empty())
        throw HttpError(g_curl_failure, false);

    std::unique_ptr<CURL, CurlDeleter> curl(g_curl.easy_init());
    if (!curl)
        throw HttpError("cannot create an HTTP client", false);
    CURL* c = curl.get();

    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    g_curl.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    g_curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    g_curl.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    g_curl.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    g_curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    g_curl.easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    g_curl.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    g_curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    g_curl.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    g_curl.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    g_curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    g_curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The same CA setting as the curl command line: CURL_CA_BUNDLE, else SSL_CERT_FILE and
    // SSL_CERT_DIR; without them the library's built-in system store.
    const std::string ca_bundle = env("CURL_CA_BUNDLE");
    const std::string cert_file = env("SSL_CERT_FILE");
    const std::string cert_dir = env("SSL_CERT_DIR");
    if (!ca_bundle.empty()) {
        g_curl.easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
    } else {
        if (!cert_file.empty())
            g_curl.easy_setopt(c, CURLOPT_CAINFO, cert_file.c_str());
        if (!cert_dir.empty())
            g_curl.easy_setopt(c, CURLOPT_CAPATH, cert_dir.c_str());
    }
    g_curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
    // Larger reads from the file than the 64 KiB default: fewer calls for a large recording.
    g_curl.easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    g_curl.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    g_curl.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.wait_timeout_s);
    g_curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    g_curl.easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    g_curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    g_curl.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    auto add_header = [&headers](const std::string& h) {
        curl_slist* l = g_curl.slist_append(headers.get(), h.c_str());
        if (!l)
            throw HttpError("out of memory", false);
        headers.release();
        headers.reset(l);
    };
    for (const std::string& h : request.headers)
        add_header(h);

    std::unique_ptr<curl_mime, CurlDeleter> mime;
    std::optional<FileSource> source;
    if (!request.fields.empty() || request.file) {
        // Without this libcurl waits up to a second for "100 Continue" before a large body.
        add_header("Expect:");
        mime.reset(g_curl.mime_init(c));
        for (const auto& [name, value] : request.fields) {
            curl_mimepart* part = g_curl.mime_addpart(mime.get());
            g_curl.mime_name(part, name.c_str());
            g_curl.mime_data(part, value.data(), value.size());
        }
        if (request.file) {
            const HttpFilePart& f = *request.file;
            source.emplace(FileSource{f.source, f.size, 0, &transfer});
            curl_mimepart* part = g_curl.mime_addpart(mime.get());
            g_curl.mime_name(part, f.name.c_str());
            g_curl.mime_filename(part, f.file_name.c_str());
            g_curl.mime_type(part, f.content_type.c_str());
            // A known size makes the whole body's length known: Content-Length, not chunked.
            g_curl.mime_data_cb(part, f.size, on_read_file, on_seek_file, nullptr, &*source);
        }
        g_curl.easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else {
        g_curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    g_curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = g_curl.easy_perform(c);

    if (!transfer.read_failure.empty())
        throw HttpError(transfer.read_failure, false);
    // A final status outside 2xx is the failure, whatever happened to its body afterwards.
    const bool final_status = transfer.status >= 300 || (rc == CURLE_OK && transfer.status < 200);
    if (final_status) {
        std::string text = "HTTP " + std::to_string(transfer.status);
        if (!transfer.reason.empty())
            text += " " + transfer.reason;
        throw HttpError(text, false, transfer.status);
    }
    if (transfer.body_too_large)
        throw HttpError("the response body is larger than " +
                            std::to_string(MAX_RESPONSE_BYTES / (1024 * 1024)) + " MiB",
                        false);
    if (rc != CURLE_OK) {
        std::string text = g_curl.easy_strerror(rc);
        if (error_buffer[0] != '\0' && text != error_buffer)
            text += std::string(": ") + error_buffer;
        throw HttpError(text, is_no_connection(rc, c));
    }

    HttpResponse response;
    response.status = transfer.status;
    response.reason = std::move(transfer.reason);
    response.body = std::move(transfer.body);
    return response;
}

} // namespace korvel
