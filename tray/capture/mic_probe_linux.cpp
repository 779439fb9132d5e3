#include "tray/capture/mic_probe.h"

#include <dlfcn.h>

namespace korvel {

namespace {

// The few libasound entry points the probe needs, loaded on first use: ffmpeg depends on the
// library, so it is present wherever recording with sound can work, and the program itself
// does not link it.
struct Alsa {
    using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    int (*pcm_open)(void**, const char*, int, int) = nullptr;
    int (*pcm_close)(void*) = nullptr;
    const char* (*strerror)(int) = nullptr;
    int (*set_error_handler)(ErrorHandler) = nullptr;
    bool loaded = false;
};

// ALSA reports to standard error on its own; the probe's reason goes to the log instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

const Alsa& alsa() {
    static const Alsa lib = [] {
        Alsa a;
        void* handle = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return a;
        a.pcm_open = reinterpret_cast<decltype(a.pcm_open)>(dlsym(handle, "snd_pcm_open"));
        a.pcm_close = reinterpret_cast<decltype(a.pcm_close)>(dlsym(handle, "snd_pcm_close"));
        a.strerror = reinterpret_cast<decltype(a.strerror)>(dlsym(handle, "snd_strerror"));
        a.set_error_handler = reinterpret_cast<decltype(a.set_error_handler)>(
            dlsym(handle, "snd_lib_error_set_handler"));
        a.loaded = a.pcm_open && a.pcm_close && a.strerror;
        if (a.loaded && a.set_error_handler)
            a.set_error_handler(&quiet);
        return a;
    }();
    return lib;
}

constexpr int kStreamCapture = 1; // SND_PCM_STREAM_CAPTURE
constexpr int kNonBlock = 1;      // SND_PCM_NONBLOCK: a busy device answers at once

} // namespace

std::optional<QString> probe_microphone() {
    const Alsa& a = alsa();
    if (!a.loaded)
        return std::nullopt;
    void* pcm = nullptr;
    const int status = a.pcm_open(&pcm, "default", kStreamCapture, kNonBlock);
    if (status < 0)
        return QStringLiteral("the ALSA input \"default\" cannot be opened (%1)")
            .arg(QString::fromLocal8Bit(a.strerror(status)));
    a.pcm_close(pcm);
    return std::nullopt;
}

} // namespace korvel
