#include "tray/service/curl_api.h"

namespace korvel {

std::string load_curl(Curl& c) {
    c.global_init = &::curl_global_init;
    c.easy_init = &::curl_easy_init;
    c.easy_setopt = &::curl_easy_setopt;
    c.easy_getinfo = &::curl_easy_getinfo;
    c.easy_perform = &::curl_easy_perform;
    c.easy_cleanup = &::curl_easy_cleanup;
    c.easy_strerror = &::curl_easy_strerror;
    c.slist_append = &::curl_slist_append;
    c.slist_free_all = &::curl_slist_free_all;
    c.mime_init = &::curl_mime_init;
    c.mime_free = &::curl_mime_free;
    c.mime_addpart = &::curl_mime_addpart;
    c.mime_name = &::curl_mime_name;
    c.mime_filename = &::curl_mime_filename;
    c.mime_type = &::curl_mime_type;
    c.mime_data = &::curl_mime_data;
    c.mime_data_cb = &::curl_mime_data_cb;
    return {};
}

} // namespace korvel
