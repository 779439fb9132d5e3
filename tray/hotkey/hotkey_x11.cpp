// The hotkey listener for X11 (Linux and other Unix systems). It only observes: XInput2 raw key
// events reach every client that selects them on the root window, whichever window has the
// focus, and selecting them takes nothing away from anyone (a key grab would steal Space and
// the modifier releases from the focused program).

#include "tray/hotkey/hotkey_listener.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace korvel {

namespace {

constexpr int KEYCODES = 256;

class X11HotkeyListener final : public SystemHotkeyListener {
public:
    X11HotkeyListener() = default;
    ~X11HotkeyListener() override { _shut_down(); }

private:
    void _start() override { _open_and_start(); }

    void _stop() override {
        const char byte = 0;
        while (write(_wake_write, &byte, 1) < 0 && errno == EINTR) {
        }
        _thread.join();
        _close();
    }

    // Opens our own connection, checks for XInput 2.1 and selects the raw key events, all before
    // returning, so a press made right after registration is seen. Throws with a clear text.
    void _open_and_start() {
        static std::once_flag threads_once;
        std::call_once(threads_once, [] { XInitThreads(); });

        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) {
            const char* name = XDisplayName(nullptr);
            throw std::runtime_error(
                std::string("Cannot register the global hotkey: no X display") +
                (name && *name ? std::string(" at \"") + name + "\" could be opened"
                               : std::string(" (DISPLAY is not set)")) +
                ". The hotkey needs an X11 session (XWayland under Wayland).");
        }
        const auto fail = [dpy](const std::string& why) {
            XCloseDisplay(dpy);
            throw std::runtime_error("Cannot register the global hotkey: " + why);
        };
        int opcode = 0, first_event = 0, first_error = 0;
        if (!XQueryExtension(dpy, "XInputExtension", &opcode, &first_event, &first_error))
            fail("the X server has no XInput extension (XInput 2.1 or later is required).");
        int major = 2, minor = 2;
        if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 ||
            (major == 2 && minor < 1))
            fail("the X server offers XInput " + std::to_string(major) + "." +
                 std::to_string(minor) + "; XInput 2.1 or later is required.");

        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
            fail(std::string("cannot create a pipe: ") + std::strerror(errno));

        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
        XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
        XSync(dpy, False);

        _dpy = dpy;
        _xi_opcode = opcode;
        _wake_read = pipe_fds[0];
        _wake_write = pipe_fds[1];
        _load_keymap();
        _seed_key_state();
        try {
            _thread = std::thread([this] { _run(); });
            pthread_setname_np(_thread.native_handle(), "hotkey-x11"); // for ps, top, /proc
        } catch (...) {
            _close();
            throw;
        }
    }

    void _close() {
        if (_dpy)
            XCloseDisplay(_dpy);
        _dpy = nullptr;
        for (int* fd : {&_wake_read, &_wake_write}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

    // The listener's thread: sleeps in poll() until the X server sends something or the
    // wake-up pipe asks it to end. No timer, so an idle keyboard costs nothing.
    void _run() {
        const int xfd = ConnectionNumber(_dpy);
        for (;;) {
            while (XPending(_dpy) > 0) {
                XEvent ev;
                XNextEvent(_dpy, &ev);
                _handle(ev);
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {_wake_read, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            // A broken connection with nothing left to read: stop listening rather than spin.
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[0].revents & POLLIN))
                return;
        }
    }

    void _handle(XEvent& ev) {
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            _load_keymap();
            return;
        }
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != _xi_opcode ||
            !XGetEventData(_dpy, cookie))
            return;
        const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
        if (cookie->evtype == XI_RawKeyPress)
            _key(raw->detail, true, (raw->flags & XIKeyRepeat) != 0);
        else if (cookie->evtype == XI_RawKeyRelease)
            _key(raw->detail, false, false);
        XFreeEventData(_dpy, cookie);
    }

    // Each key's down state is a flag that a press sets and a release clears: a release can
    // arrive twice, so counting would drift.
    void _key(int keycode, bool pressed, bool repeat) {
        if (keycode < 0 || keycode >= KEYCODES)
            return;
        const bool was_down = _down.test(keycode);
        _down.set(keycode, pressed);
        if (!pressed || repeat || was_down || !_is_space.test(keycode))
            return;
        unsigned held = 0;
        for (int kc = 0; kc < KEYCODES; ++kc)
            if (_down.test(kc))
                held |= _modifier_of[kc];
        _dispatch(HotkeyCombination{held, HotkeyKey::SPACE});
    }

    // Which keycodes are Space and which are modifiers, from the current keyboard mapping.
    void _load_keymap() {
        _modifier_of.fill(0);
        _is_space.reset();
        int min_kc = 0, max_kc = 0, per_code = 0;
        XDisplayKeycodes(_dpy, &min_kc, &max_kc);
        KeySym* syms =
            XGetKeyboardMapping(_dpy, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per_code);
        if (!syms)
            return;
        for (int kc = min_kc; kc <= max_kc && kc < KEYCODES; ++kc) {
            for (int level = 0; level < per_code && level < 2; ++level) {
                const KeySym sym = syms[(kc - min_kc) * per_code + level];
                switch (sym) {
                case XK_space:
                    _is_space.set(kc);
                    break;
                case XK_Control_L:
                case XK_Control_R:
                    _modifier_of[kc] |= HOTKEY_CTRL;
                    break;
                case XK_Shift_L:
                case XK_Shift_R:
                    _modifier_of[kc] |= HOTKEY_SHIFT;
                    break;
                case XK_Alt_L:
                case XK_Alt_R:
                case XK_Meta_L:
                case XK_Meta_R:
                case XK_ISO_Level3_Shift:
                case XK_Mode_switch:
                    _modifier_of[kc] |= HOTKEY_ALT;
                    break;
                case XK_Super_L:
                case XK_Super_R:
                case XK_Hyper_L:
                case XK_Hyper_R:
                    _modifier_of[kc] |= HOTKEY_SUPER;
                    break;
                default:
                    break;
                }
            }
        }
        XFree(syms);
    }

    // Keys already held when listening starts (Ctrl held while the program starts) count.
    void _seed_key_state() {
        char keys[32] = {};
        XQueryKeymap(_dpy, keys);
        _down.reset();
        for (int kc = 0; kc < KEYCODES; ++kc)
            if (keys[kc / 8] & (1 << (kc % 8)))
                _down.set(kc);
    }

    std::thread _thread;

    // Set up before the thread starts and then used by it alone until it is joined.
    Display* _dpy = nullptr;
    int _xi_opcode = 0;
    int _wake_read = -1;
    int _wake_write = -1;
    std::bitset<KEYCODES> _down;
    std::bitset<KEYCODES> _is_space;
    std::array<unsigned, KEYCODES> _modifier_of{};
};

} // namespace

std::unique_ptr<HotkeyListener> make_platform_hotkey_listener() {
    return std::make_unique<X11HotkeyListener>();
}

} // namespace korvel
