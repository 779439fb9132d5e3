// Test-only LD_PRELOAD library for the screencast portal backend on a machine without a GPU.
// The backend refuses to cast unless the compositor offers a DMA-BUF format for screencopy
// frames; a software-rendered headless compositor offers shared memory only. Every shared-memory
// "buffer" event of a screencopy frame is therefore also reported as a "linux_dmabuf" event of
// the same format. No DMA-BUF global exists, so the backend still allocates shared memory.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
struct wl_interface;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

// The screencopy frame's events, in protocol order (version 3).
struct frame_listener {
    void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                   uint32_t height, uint32_t stride);
    void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
    void (*ready)(void* data, struct wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo,
                  uint32_t nsec);
    void (*failed)(void* data, struct wl_proxy* frame);
    void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width,
                   uint32_t height);
    void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                         uint32_t height);
    void (*buffer_done)(void* data, struct wl_proxy* frame);
};

// The backend has one listener for all its frames.
static const struct frame_listener* original;

// wl_shm formats are DRM fourcc codes except the first two.
static uint32_t drm_format(uint32_t shm_format) {
    if (shm_format == 0)
        return 0x34325241; // AR24
    if (shm_format == 1)
        return 0x34325258; // XR24
    return shm_format;
}

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride) {
    original->buffer(data, frame, format, width, height, stride);
    original->linux_dmabuf(data, frame, drm_format(format), width, height);
}
static void on_flags(void* data, struct wl_proxy* frame, uint32_t flags) {
    original->flags(data, frame, flags);
}
static void on_ready(void* data, struct wl_proxy* frame, uint32_t a, uint32_t b, uint32_t c) {
    original->ready(data, frame, a, b, c);
}
static void on_failed(void* data, struct wl_proxy* frame) {
    original->failed(data, frame);
}
static void on_damage(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h) {
    original->damage(data, frame, x, y, w, h);
}
static void on_linux_dmabuf(void* data, struct wl_proxy* frame, uint32_t f, uint32_t w,
                            uint32_t h) {
    (void)data;
    (void)frame;
    (void)f;
    (void)w;
    (void)h; // the compositor never sends one here; the copy from on_buffer is the one
}
static void on_buffer_done(void* data, struct wl_proxy* frame) {
    original->buffer_done(data, frame);
}

static const struct frame_listener wrapped = {on_buffer, on_flags,        on_ready,      on_failed,
                                              on_damage, on_linux_dmabuf, on_buffer_done};

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static int (*next)(struct wl_proxy*, void (**)(void), void*);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        original = (const struct frame_listener*)implementation;
        return next(proxy, (void (**)(void)) & wrapped, data);
    }
    return next(proxy, implementation, data);
}
