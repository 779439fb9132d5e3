#pragma once

#include <curl/curl.h>

#include <string>

namespace korvel {

// The libcurl calls the HTTP client makes. On Linux the library is loaded on first use rather
// than linked (curl_api_linux.cpp): it drags in some 35 libraries (TLS, Kerberos, LDAP, ...)
// that would otherwise be mapped and relocated at every start of the program, though only an
// upload or the history needs them. Elsewhere the linked functions are used directly
// (curl_api_linked.cpp).
struct Curl {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    // Variadic, as declared by libcurl; called through the pointer with the same arguments.
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
    CURLcode (*easy_perform)(CURL* curl) = nullptr;
    void (*easy_cleanup)(CURL* curl) = nullptr;
    const char* (*easy_strerror)(CURLcode code) = nullptr;
    curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
    void (*slist_free_all)(curl_slist* list) = nullptr;
    curl_mime* (*mime_init)(CURL* curl) = nullptr;
    void (*mime_free)(curl_mime* mime) = nullptr;
    curl_mimepart* (*mime_addpart)(curl_mime* mime) = nullptr;
    CURLcode (*mime_name)(curl_mimepart* part, const char* name) = nullptr;
    CURLcode (*mime_filename)(curl_mimepart* part, const char* file_name) = nullptr;
    CURLcode (*mime_type)(curl_mimepart* part, const char* type) = nullptr;
    CURLcode (*mime_data)(curl_mimepart* part, const char* data, size_t size) = nullptr;
    CURLcode (*mime_data_cb)(curl_mimepart* part, curl_off_t size, curl_read_callback read,
                             curl_seek_callback seek, curl_free_callback free, void* arg) = nullptr;
};

// Fills `c`; returns the failure's text, empty on success.
std::string load_curl(Curl& c);

} // namespace korvel
