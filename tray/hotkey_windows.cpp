// The hotkey listener for Windows: a low-level keyboard hook on a thread of its own. The hook
// only watches and always passes each event on, so the focused program still gets the keys.
// Plain Win32 threads and locks, so it builds with every mingw-w64 threading model.
#ifdef _WIN32

#include "tray/hotkey_listener.h"

#include <windows.h>

#include <bitset>
#include <map>
#include <string>

namespace korvel {

namespace {

// Posted from the hook to its own thread's queue; wParam carries the modifiers held.
constexpr UINT WM_HOTKEY_SPACE = WM_APP + 1;

class SrwGuard {
public:
    explicit SrwGuard(SRWLOCK& lock) : _lock(lock) { AcquireSRWLockExclusive(&_lock); }
    ~SrwGuard() { ReleaseSRWLockExclusive(&_lock); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;

private:
    SRWLOCK& _lock;
};

class WindowsHotkeyListener;
// The hook procedure has no context argument; it runs on the thread that installed it.
thread_local WindowsHotkeyListener* t_listener = nullptr;

class WindowsHotkeyListener final : public HotkeyListener {
public:
    WindowsHotkeyListener() = default;
    WindowsHotkeyListener(const WindowsHotkeyListener&) = delete;
    WindowsHotkeyListener& operator=(const WindowsHotkeyListener&) = delete;
    ~WindowsHotkeyListener() override { _shut_down(); }

    int register_hotkey(const std::string& combination, std::function<void()> on_press) override {
        const unsigned modifiers = parse_hotkey_combination(combination);
        SrwGuard api(_api_lock);
        if (!_thread)
            _start();
        SrwGuard lock(_lock);
        const int handle = ++_last_handle;
        _bindings.emplace(handle, Binding{modifiers, std::move(on_press)});
        return handle;
    }

    void unregister_hotkey(int handle) override {
        SrwGuard api(_api_lock);
        bool none_left = false;
        {
            SrwGuard lock(_lock); // waits for a press being dispatched right now
            _bindings.erase(handle);
            none_left = _bindings.empty();
        }
        if (none_left)
            _shut_down();
    }

private:
    struct Binding {
        unsigned modifiers;
        std::function<void()> on_press;
    };

    void _start() {
        _hook_error = 0;
        _ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!_ready)
            throw std::runtime_error("Cannot register the global hotkey: CreateEvent failed (" +
                                     std::to_string(GetLastError()) + ")");
        _thread =
            CreateThread(nullptr, 0, &WindowsHotkeyListener::_thread_main, this, 0, &_thread_id);
        if (!_thread) {
            const DWORD error = GetLastError();
            CloseHandle(_ready);
            _ready = nullptr;
            throw std::runtime_error("Cannot register the global hotkey: CreateThread failed (" +
                                     std::to_string(error) + ")");
        }
        WaitForSingleObject(_ready, INFINITE);
        CloseHandle(_ready);
        _ready = nullptr;
        if (_hook_error != 0) {
            WaitForSingleObject(_thread, INFINITE);
            CloseHandle(_thread);
            _thread = nullptr;
            throw std::runtime_error(
                "Cannot register the global hotkey: Windows refused the keyboard hook (error " +
                std::to_string(_hook_error) + ")");
        }
    }

    void _shut_down() {
        if (!_thread)
            return;
        PostThreadMessageW(_thread_id, WM_QUIT, 0, 0);
        WaitForSingleObject(_thread, INFINITE);
        CloseHandle(_thread);
        _thread = nullptr;
    }

    static DWORD WINAPI _thread_main(LPVOID arg) {
        auto* self = static_cast<WindowsHotkeyListener*>(arg);
        t_listener = self;
        // Keys already held when listening starts (Ctrl held while the program starts) count.
        self->_down.reset();
        for (int vk : {VK_LCONTROL, VK_RCONTROL, VK_LSHIFT, VK_RSHIFT, VK_LMENU, VK_RMENU, VK_LWIN,
                       VK_RWIN, VK_SPACE})
            if (GetAsyncKeyState(vk) & 0x8000)
                self->_down.set(static_cast<std::size_t>(vk));
        MSG msg;
        // Creates this thread's message queue before anyone may post to it.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &WindowsHotkeyListener::_hook_proc,
                                       GetModuleHandleW(nullptr), 0);
        if (!hook) {
            self->_hook_error = GetLastError();
            if (self->_hook_error == 0)
                self->_hook_error = ERROR_HOOK_NOT_INSTALLED;
            SetEvent(self->_ready);
            return 0;
        }
        SetEvent(self->_ready);
        // The hook is called from this loop; the presses it posts are dispatched here, outside
        // the hook, which Windows gives only a short time to return.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_HOTKEY_SPACE) {
                self->_dispatch(static_cast<unsigned>(msg.wParam));
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        UnhookWindowsHookEx(hook);
        return 0;
    }

    static LRESULT CALLBACK _hook_proc(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HC_ACTION && t_listener)
            t_listener->_on_key(wparam, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam));
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    static unsigned _modifier_of(DWORD vk) {
        switch (vk) {
        case VK_CONTROL:
        case VK_LCONTROL:
        case VK_RCONTROL:
            return HOTKEY_CTRL;
        case VK_SHIFT:
        case VK_LSHIFT:
        case VK_RSHIFT:
            return HOTKEY_SHIFT;
        case VK_MENU:
        case VK_LMENU:
        case VK_RMENU:
            return HOTKEY_ALT;
        case VK_LWIN:
        case VK_RWIN:
            return HOTKEY_SUPER;
        default:
            return 0;
        }
    }

    // Down flags are set by a press and cleared by a release. Space fires only on its first
    // press, so holding the keys (auto-repeat) does not fire again.
    void _on_key(WPARAM message, const KBDLLHOOKSTRUCT& key) {
        if (key.vkCode >= 256)
            return;
        const bool pressed = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        const bool was_down = _down.test(key.vkCode);
        _down.set(key.vkCode, pressed);
        if (key.vkCode != VK_SPACE || !pressed || was_down)
            return;
        unsigned held = 0;
        for (DWORD vk = 0; vk < 256; ++vk)
            if (_down.test(vk))
                held |= _modifier_of(vk);
        PostThreadMessageW(GetCurrentThreadId(), WM_HOTKEY_SPACE, held, 0);
    }

    void _dispatch(unsigned held) {
        SrwGuard lock(_lock);
        for (const auto& [handle, binding] : _bindings)
            if (binding.modifiers == held)
                binding.on_press();
    }

    SRWLOCK _api_lock = SRWLOCK_INIT; // register and unregister, one at a time
    SRWLOCK _lock = SRWLOCK_INIT;     // _bindings, also held while a press is dispatched
    std::map<int, Binding> _bindings;
    int _last_handle = 0;
    HANDLE _thread = nullptr;
    DWORD _thread_id = 0;
    HANDLE _ready = nullptr;
    DWORD _hook_error = 0;
    std::bitset<256> _down; // hook thread only
};

} // namespace

std::unique_ptr<HotkeyListener> make_platform_hotkey_listener() {
    return std::make_unique<WindowsHotkeyListener>();
}

} // namespace korvel

#endif
