// The hotkey listener for macOS: a listen-only session event tap served by a run loop on a
// thread of its own. The tap cannot change or swallow events, so the focused program still
// gets the keys. The frameworks are reached through dlopen/dlsym, so this file needs no macOS
// headers.

#include "tray/hotkey/hotkey_listener.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korvel {

namespace {

// The few CoreFoundation and CoreGraphics types used, as the system's C interface has them.
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFStringRef = const void*;
using CFMachPortRef = void*;
using CFRunLoopRef = void*;
using CFRunLoopSourceRef = void*;
using CFIndex = long;
using CGEventRef = void*;
using CGEventTapProxy = void*;
using CGEventType = std::uint32_t;
using CGEventMask = std::uint64_t;
using CGEventFlags = std::uint64_t;
using CGEventTapCallBack = CGEventRef (*)(CGEventTapProxy, CGEventType, CGEventRef, void*);

// Passed by address to CFRunLoopSourceCreate, so the order and types of the fields must match the
// system's own struct. Only perform gets filled in; the rest stays zero.
struct CFRunLoopSourceContext {
    CFIndex version;
    void* info;
    const void* (*retain)(const void*);
    void (*release)(const void*);
    CFStringRef (*copyDescription)(const void*);
    unsigned char (*equal)(const void*, const void*);
    unsigned long (*hash)(const void*);
    void (*schedule)(void*, CFRunLoopRef, CFStringRef);
    void (*cancel)(void*, CFRunLoopRef, CFStringRef);
    void (*perform)(void*);
};

constexpr std::uint32_t kCGSessionEventTap = 1;
constexpr std::uint32_t kCGHeadInsertEventTap = 0;
constexpr std::uint32_t kCGEventTapOptionListenOnly = 1;
constexpr CGEventType kCGEventKeyDown = 10;
constexpr CGEventType kCGEventKeyUp = 11;
// The two "disabled" types are notices about the tap itself, not keys. They reach the callback
// although the event mask does not ask for them.
constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFEu;
constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFFu;
constexpr std::uint32_t kCGKeyboardEventAutorepeat = 8;
constexpr std::uint32_t kCGKeyboardEventKeycode = 9;
constexpr CGEventFlags kCGEventFlagMaskShift = 0x00020000;
constexpr CGEventFlags kCGEventFlagMaskControl = 0x00040000;
constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x00080000;
constexpr CGEventFlags kCGEventFlagMaskCommand = 0x00100000;
// A virtual key code names a key position, not a character, so the match does not depend on the
// keyboard layout.
constexpr std::int64_t kVK_Space = 0x31;

// The system functions looked up at run time. Use the pointers only when complete is true, since a
// failed lookup leaves its slot null.
struct Frameworks {
    CFMachPortRef (*CGEventTapCreate)(std::uint32_t, std::uint32_t, std::uint32_t, CGEventMask,
                                      CGEventTapCallBack, void*) = nullptr;
    void (*CGEventTapEnable)(CFMachPortRef, bool) = nullptr;
    std::int64_t (*CGEventGetIntegerValueField)(CGEventRef, std::uint32_t) = nullptr;
    CGEventFlags (*CGEventGetFlags)(CGEventRef) = nullptr;
    CFRunLoopSourceRef (*CFMachPortCreateRunLoopSource)(CFAllocatorRef, CFMachPortRef,
                                                        CFIndex) = nullptr;
    void (*CFMachPortInvalidate)(CFMachPortRef) = nullptr;
    CFRunLoopRef (*CFRunLoopGetCurrent)() = nullptr;
    void (*CFRunLoopAddSource)(CFRunLoopRef, CFRunLoopSourceRef, CFStringRef) = nullptr;
    void (*CFRunLoopRun)() = nullptr;
    void (*CFRunLoopStop)(CFRunLoopRef) = nullptr;
    void (*CFRunLoopWakeUp)(CFRunLoopRef) = nullptr;
    CFRunLoopSourceRef (*CFRunLoopSourceCreate)(CFAllocatorRef, CFIndex,
                                                CFRunLoopSourceContext*) = nullptr;
    void (*CFRunLoopSourceSignal)(CFRunLoopSourceRef) = nullptr;
    void (*CFRelease)(CFTypeRef) = nullptr;
    // An exported variable rather than a function: dlsym gives its address, so it is dereferenced
    // at each use.
    const CFStringRef* kCFRunLoopCommonModes = nullptr;
    bool complete = false;
};

// The slot's own type drives the cast, so a field declared with the wrong signature would still
// compile. ok only ever goes from true to false, so one missing symbol or library marks the whole
// table incomplete.
template <typename T> void bind(void* library, const char* name, T& slot, bool& ok) {
    slot = library ? reinterpret_cast<T>(dlsym(library, name)) : nullptr;
    ok = ok && slot != nullptr;
}

// Filled once, on the first call; the language makes threads that arrive meanwhile wait for it.
// The libraries are not closed again, so the pointers stay valid for later restarts of the
// listener.
const Frameworks& frameworks() {
    static const Frameworks fw = [] {
        Frameworks f;
        void* cf = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
                          RTLD_NOW | RTLD_LOCAL);
        void* cg = dlopen("/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
                          RTLD_NOW | RTLD_LOCAL);
        bool ok = true;
        bind(cg, "CGEventTapCreate", f.CGEventTapCreate, ok);
        bind(cg, "CGEventTapEnable", f.CGEventTapEnable, ok);
        bind(cg, "CGEventGetIntegerValueField", f.CGEventGetIntegerValueField, ok);
        bind(cg, "CGEventGetFlags", f.CGEventGetFlags, ok);
        bind(cf, "CFMachPortCreateRunLoopSource", f.CFMachPortCreateRunLoopSource, ok);
        bind(cf, "CFMachPortInvalidate", f.CFMachPortInvalidate, ok);
        bind(cf, "CFRunLoopGetCurrent", f.CFRunLoopGetCurrent, ok);
        bind(cf, "CFRunLoopAddSource", f.CFRunLoopAddSource, ok);
        bind(cf, "CFRunLoopRun", f.CFRunLoopRun, ok);
        bind(cf, "CFRunLoopStop", f.CFRunLoopStop, ok);
        bind(cf, "CFRunLoopWakeUp", f.CFRunLoopWakeUp, ok);
        bind(cf, "CFRunLoopSourceCreate", f.CFRunLoopSourceCreate, ok);
        bind(cf, "CFRunLoopSourceSignal", f.CFRunLoopSourceSignal, ok);
        bind(cf, "CFRelease", f.CFRelease, ok);
        bind(cf, "kCFRunLoopCommonModes", f.kCFRunLoopCommonModes, ok);
        f.complete = ok;
        return f;
    }();
    return fw;
}

// The registering thread creates and destroys the tap, while _thread runs the loop that serves it.
// _start and _stop meet that thread through the ready handshake and the join.
class MacHotkeyListener final : public SystemHotkeyListener {
public:
    MacHotkeyListener() = default;
    // Called here because _stop is virtual: by the time the base destructor runs, this class's
    // override can no longer be reached.
    ~MacHotkeyListener() override { _shut_down(); }

private:
    void _start() override {
        const Frameworks& fw = frameworks();
        if (!fw.complete)
            throw std::runtime_error(
                "Cannot register the global hotkey: the CoreGraphics event tap is unavailable.");
        // Bit n selects event type n: types 10 and 11 give 0x400 | 0x800 = 0xC00.
        const CGEventMask mask =
            (CGEventMask{1} << kCGEventKeyDown) | (CGEventMask{1} << kCGEventKeyUp);
        // Created here so that a refusal reaches the caller at once.
        _tap = fw.CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap,
                                   kCGEventTapOptionListenOnly, mask, &MacHotkeyListener::_tap_cb,
                                   this);
        if (!_tap)
            throw std::runtime_error(
                "Cannot register the global hotkey: macOS refused to let Korvel observe the "
                "keyboard. Allow Korvel under System Settings > Privacy & Security > "
                "Accessibility (and Input Monitoring), then restart Korvel.");
        // Both resets come before the thread exists. A _run_loop left over from an earlier run
        // would satisfy the wait below before the new loop is ready.
        _space_down = false;
        _run_loop = nullptr;
        // If no thread can be created, the tap must be released here: the base class has not
        // marked itself listening, so it will not call _stop.
        try {
            _thread = std::thread([this] { _run(); });
        } catch (...) {
            frameworks().CFRelease(_tap);
            _tap = nullptr;
            throw;
        }
        // Blocks until _run has published its loop and stop source, which _stop needs. The
        // predicate also covers a notification sent before this wait begins.
        std::unique_lock lock(_ready_mutex);
        _ready_cv.wait(lock, [this] { return _run_loop != nullptr; });
    }

    void _stop() override {
        const Frameworks& fw = frameworks();
        // A signalled source is served even if the loop has not started running yet, so the
        // stop request cannot be lost the way a bare CFRunLoopStop could be.
        fw.CFRunLoopSourceSignal(_stop_source);
        // Signalling only marks the source as pending; a sleeping loop has to be woken to notice
        // it.
        fw.CFRunLoopWakeUp(_run_loop);
        _thread.join();
        // The tap goes only after the join, because _run and _on_event use it until the thread
        // ends.
        fw.CFMachPortInvalidate(_tap);
        fw.CFRelease(_tap);
        _tap = nullptr;
    }

    void _run() {
        const Frameworks& fw = frameworks();
        // A run loop belongs to its thread, so it has to be fetched here and not in _start.
        CFRunLoopRef loop = fw.CFRunLoopGetCurrent();
        CFRunLoopSourceRef tap_source = fw.CFMachPortCreateRunLoopSource(nullptr, _tap, 0);
        CFRunLoopSourceContext context{};
        // Runs on the loop that is to end, so the current loop is the right one and the callback
        // needs no info pointer. Having no captures lets the lambda convert to a plain function
        // pointer.
        context.perform = [](void*) {
            const Frameworks& f = frameworks();
            f.CFRunLoopStop(f.CFRunLoopGetCurrent());
        };
        CFRunLoopSourceRef stop_source = fw.CFRunLoopSourceCreate(nullptr, 0, &context);
        // CFRunLoopRun uses the default mode, which is one of the common modes, so both sources
        // are served there.
        fw.CFRunLoopAddSource(loop, tap_source, *fw.kCFRunLoopCommonModes);
        fw.CFRunLoopAddSource(loop, stop_source, *fw.kCFRunLoopCommonModes);
        // Enabled before the loop is published, so the tap is already watching when _start
        // returns.
        fw.CGEventTapEnable(_tap, true);
        {
            // Both fields are set under the lock, so a waiter that sees _run_loop also sees
            // _stop_source.
            std::lock_guard lock(_ready_mutex);
            _stop_source = stop_source;
            _run_loop = loop;
        }
        _ready_cv.notify_all();
        // Stays here, delivering key events to _tap_cb, until the stop source's perform ends the
        // loop.
        fw.CFRunLoopRun();
        fw.CGEventTapEnable(_tap, false);
        // Gives back the references from the two Create calls above; the tap itself is left to
        // _stop.
        fw.CFRelease(tap_source);
        fw.CFRelease(stop_source);
    }

    // info is the this pointer handed to CGEventTapCreate, which leads the plain C callback back
    // to the object.
    static CGEventRef _tap_cb(CGEventTapProxy, CGEventType type, CGEventRef event, void* info) {
        static_cast<MacHotkeyListener*>(info)->_on_event(type, event);
        return event;
    }

    void _on_event(CGEventType type, CGEventRef event) {
        const Frameworks& fw = frameworks();
        // macOS switches off a tap whose callback is too slow, and no more keys would arrive until
        // it is enabled again. Handled first because these notices carry no key to read.
        if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
            fw.CGEventTapEnable(_tap, true);
            return;
        }
        if (fw.CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode) != kVK_Space)
            return;
        if (type == kCGEventKeyUp) {
            _space_down = false;
            return;
        }
        if (type != kCGEventKeyDown)
            return;
        // The state is updated before the modifiers are looked at, so only those held when Space
        // goes down count. Pressing Space first and Ctrl afterwards does not fire, as the
        // following key-downs are repeats.
        const bool was_down = _space_down;
        _space_down = true;
        // Fires once per physical press: auto-repeat and a press already seen are ignored.
        if (was_down || fw.CGEventGetIntegerValueField(event, kCGKeyboardEventAutorepeat) != 0)
            return;
        // Only four flags are carried over, so others, such as Caps Lock, cannot spoil the exact
        // comparison in _dispatch. Control and Shift give flags 0x00060000 and held = 1 | 2 = 3.
        const CGEventFlags flags = fw.CGEventGetFlags(event);
        unsigned held = 0;
        if (flags & kCGEventFlagMaskControl)
            held |= HOTKEY_CTRL;
        if (flags & kCGEventFlagMaskShift)
            held |= HOTKEY_SHIFT;
        if (flags & kCGEventFlagMaskAlternate)
            held |= HOTKEY_ALT;
        if (flags & kCGEventFlagMaskCommand)
            held |= HOTKEY_SUPER;
        // Runs the callbacks inside the tap's own callback, so a slow on_press holds up the tap
        // and can get it disabled.
        _dispatch(HotkeyCombination{held, HotkeyKey::SPACE});
    }

    std::thread _thread;
    std::mutex _ready_mutex;
    std::condition_variable _ready_cv;
    // Set in _start before the thread begins and cleared in _stop after it has ended, so the
    // thread sees one unchanging value.
    CFMachPortRef _tap = nullptr;
    // Null means not ready yet; written under _ready_mutex together with _stop_source.
    CFRunLoopRef _run_loop = nullptr;
    CFRunLoopSourceRef _stop_source = nullptr;
    bool _space_down = false; // run-loop thread only
};

} // namespace

std::unique_ptr<HotkeyListener> make_portal_hotkey_listener(const HotkeyCombination&) {
    return nullptr;
}

// Construction does not touch the system; a missing permission shows up as a throw from the first
// register_hotkey.
std::unique_ptr<HotkeyListener> make_platform_hotkey_listener() {
    return std::make_unique<MacHotkeyListener>();
}

} // namespace korvel
