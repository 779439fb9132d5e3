#include "tray/service/curl_api.h"

#include <dlfcn.h>

namespace korvel {

namespace {

constexpr const char* CURL_LIBRARY = "libcurl.so.4";

template <typename F> void resolve(void* library, const char* name, F& slot, std::string& missing) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (!slot && missing.empty())
        missing = name;
}

} // namespace

std::string load_curl(Curl& c) {
    // Never closed: libcurl and its TLS library keep process-wide state until exit.
    void* library = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        return std::string("cannot load the HTTP client library ") + CURL_LIBRARY + ": " +
               (why ? why : "unknown error");
    }
    std::string missing;
    resolve(library, "curl_global_init", c.global_init, missing);
    resolve(library, "curl_easy_init", c.easy_init, missing);
    resolve(library, "curl_easy_setopt", c.easy_setopt, missing);
    resolve(library, "curl_easy_getinfo", c.easy_getinfo, missing);
    resolve(library, "curl_easy_perform", c.easy_perform, missing);
    resolve(library, "curl_easy_cleanup", c.easy_cleanup, missing);
    resolve(library, "curl_easy_strerror", c.easy_strerror, missing);
    resolve(library, "curl_slist_append", c.slist_append, missing);
    resolve(library, "curl_slist_free_all", c.slist_free_all, missing);
    resolve(library, "curl_mime_init", c.mime_init, missing);
    resolve(library, "curl_mime_free", c.mime_free, missing);
    resolve(library, "curl_mime_addpart", c.mime_addpart, missing);
    resolve(library, "curl_mime_name", c.mime_name, missing);
    resolve(library, "curl_mime_filename", c.mime_filename, missing);
    resolve(library, "curl_mime_type", c.mime_type, missing);
    resolve(library, "curl_mime_data", c.mime_data, missing);
    resolve(library, "curl_mime_data_cb", c.mime_data_cb, missing);
    if (!missing.empty()) {
        c = Curl{};
        return std::string("cannot load the HTTP client library ") + CURL_LIBRARY + ": " + missing +
               " is missing";
    }
    return {};
}

} // namespace korvel
