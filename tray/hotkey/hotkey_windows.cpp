// The hotkey listener for Windows: a low-level keyboard hook on a thread of its own. The hook
// only watches and always passes each event on, so the focused program still gets the keys.

#include "tray/hotkey/hotkey_listener.h"

#include <windows.h>

#include <string>

namespace korvel {

namespace {

// Posted from the hook to its own thread's queue; wParam carries the modifiers held.
constexpr UINT WM_HOTKEY_SPACE = WM_APP + 1;

class WindowsHotkeyListener;
// The hook procedure has no context argument; it runs on the thread that installed it.
thread_local WindowsHotkeyListener* t_listener = nullptr;

class WindowsHotkeyListener final : public SystemHotkeyListener {
public:
    WindowsHotkeyListener() = default;
    ~WindowsHotkeyListener() override { _shut_down(); }

private:
    void _start() override {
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

    void _stop() override {
        PostThreadMessageW(_thread_id, WM_QUIT, 0, 0);
        WaitForSingleObject(_thread, INFINITE);
        CloseHandle(_thread);
        _thread = nullptr;
    }

    static DWORD WINAPI _thread_main(LPVOID arg) {
        auto* self = static_cast<WindowsHotkeyListener*>(arg);
        t_listener = self;
        self->_space_down = false;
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
                self->_dispatch(
                    HotkeyCombination{static_cast<unsigned>(msg.wParam), HotkeyKey::SPACE});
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

    static bool _is_down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

    // The modifiers come from the system's key state at the press, not from the key-downs this
    // hook has seen: the hook misses key-ups made on the secure desktop (Ctrl+Alt+Del, an
    // elevation prompt, Win+L), so a record of its own would keep a released Ctrl held. Space
    // fires only on its first press, so holding the keys (auto-repeat) does not fire again;
    // a Space release the hook missed is caught by asking the system too.
    void _on_key(WPARAM message, const KBDLLHOOKSTRUCT& key) {
        if (key.vkCode != VK_SPACE)
            return;
        const bool pressed = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        const bool was_down = _space_down && _is_down(VK_SPACE);
        _space_down = pressed;
        if (!pressed || was_down)
            return;
        unsigned held = 0;
        if (_is_down(VK_CONTROL))
            held |= HOTKEY_CTRL;
        if (_is_down(VK_SHIFT))
            held |= HOTKEY_SHIFT;
        if (_is_down(VK_MENU))
            held |= HOTKEY_ALT;
        if (_is_down(VK_LWIN) || _is_down(VK_RWIN))
            held |= HOTKEY_SUPER;
        // Dispatched from the thread's loop, outside the hook, which must return quickly.
        PostThreadMessageW(GetCurrentThreadId(), WM_HOTKEY_SPACE, held, 0);
    }

    HANDLE _thread = nullptr;
    DWORD _thread_id = 0;
    HANDLE _ready = nullptr;
    DWORD _hook_error = 0;
    bool _space_down = false; // hook thread only
};
} // namespace

std::unique_ptr<HotkeyListener> make_portal_hotkey_listener(const HotkeyCombination&) {
    return nullptr;
}

std::unique_ptr<HotkeyListener> make_platform_hotkey_listener() {
    return std::make_unique<WindowsHotkeyListener>();
}

} // namespace korvel
