// The Windows hotkey listener, run under Wine: the real low-level keyboard hook, fed by
// SendInput, with a focused edit control of this program as the application that has the focus.

#include "check.h"
#include "tray/hotkey/hotkey_listener.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using korvel::HotkeyCombination;

namespace {

constexpr wchar_t WINDOW_TITLE[] = L"korvel-wine-hotkey";
// A window of another X client (started by the stage's script): the hook cannot see keys
// typed there, as on Windows it cannot see keys typed on the secure desktop.
constexpr wchar_t OTHER_WINDOW_TITLE[] = L"korvel-other";

HWND g_window = nullptr;
HWND g_edit = nullptr;
DWORD g_main_thread = 0;
int g_edit_spaces = 0;  // Space key-downs the edit control received; main thread only
int g_edit_markers = 0; // those of them with the Windows key held (the marker); main thread only
std::atomic<int> g_fired{0};
std::atomic<int> g_markers{0};

std::unique_ptr<korvel::HotkeyListener> g_listener;
int g_hotkey = 0;
int g_marker = 0;

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // Alt+Space would open the window menu and take the keyboard away from the edit control.
    if (message == WM_SYSCOMMAND && (wparam & 0xFFF0) == SC_KEYMENU)
        return 0;
    // Coming back to the window gives the keyboard to the edit control again.
    if (message == WM_SETFOCUS && g_edit) {
        SetFocus(g_edit);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Handles this thread's messages, waiting at most timeout_ms for one to arrive.
void pump(DWORD timeout_ms) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout_ms, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && msg.wParam == VK_SPACE &&
            msg.hwnd == g_edit) {
            ++g_edit_spaces;
            // The key state as of this message, kept in step with this thread's queue.
            if (GetKeyState(VK_LWIN) < 0 && GetKeyState(VK_CONTROL) >= 0 &&
                GetKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_MENU) >= 0)
                ++g_edit_markers;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

template <typename Pred> bool wait_until(Pred pred, DWORD timeout_ms = 30000) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    while (!pred()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return false;
        pump(static_cast<DWORD>(deadline - now < 50 ? deadline - now : 50));
    }
    return true;
}

bool is_down(int vk) {
    return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

// Wakes the main thread's wait when a press fires on the listener's thread.
void wake_main() {
    PostThreadMessageW(g_main_thread, WM_NULL, 0, 0);
}

int register_text(const char* text, std::atomic<int>& counter) {
    return g_listener->register_hotkey(HotkeyCombination::parse(text), [&counter] {
        ++counter;
        wake_main();
    });
}

void send_key(WORD vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    if (vk == VK_LWIN || vk == VK_RWIN)
        input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    CHECK_MSG(SendInput(1, &input, sizeof input) == 1, std::to_string(GetLastError()));
}

std::vector<WORD> keys_of(unsigned modifiers) {
    std::vector<WORD> keys;
    if (modifiers & korvel::HOTKEY_CTRL)
        keys.push_back(VK_CONTROL);
    if (modifiers & korvel::HOTKEY_SHIFT)
        keys.push_back(VK_SHIFT);
    if (modifiers & korvel::HOTKEY_ALT)
        keys.push_back(VK_MENU);
    if (modifiers & korvel::HOTKEY_SUPER)
        keys.push_back(VK_LWIN);
    return keys;
}

// Holds the modifiers, presses Space space_downs times (more than once: auto-repeat), releases.
void press(unsigned modifiers, int space_downs = 1) {
    const std::vector<WORD> keys = keys_of(modifiers);
    for (WORD vk : keys)
        send_key(vk, true);
    for (int i = 0; i < space_downs; ++i)
        send_key(VK_SPACE, true);
    send_key(VK_SPACE, false);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        send_key(*it, false);
}

// Presses the marker combination and waits until it has fired and reached the edit control.
// The listener handles presses in order, and the focused window gets its keys in order, so
// afterwards every earlier press has been handled by both.
void flush() {
    const int markers = g_markers;
    const int edit_markers = g_edit_markers;
    press(korvel::HOTKEY_SUPER);
    CHECK_MSG(
        wait_until([&] { return g_markers == markers + 1 && g_edit_markers == edit_markers + 1; }),
        "the marker press was not handled (listener " + std::to_string(g_markers - markers) +
            ", edit " + std::to_string(g_edit_markers - edit_markers) + ")");
}

// Runs an X client command from inside Wine, which starts Unix programs as they are.
void run_x_command(const std::wstring& arguments) {
    std::wstring command = L"Z:\\usr\\bin\\xdotool " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    CHECK_MSG(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &process),
              "cannot start xdotool: " + std::to_string(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void presses_fire_once_each_and_reach_the_edit() {
    const int fired = g_fired, spaces = g_edit_spaces;
    press(korvel::HOTKEY_CTRL | korvel::HOTKEY_SHIFT);
    press(korvel::HOTKEY_CTRL | korvel::HOTKEY_SHIFT);
    flush();
    CHECK(g_fired == fired + 2);
    CHECK(g_edit_spaces == spaces + 3); // the two presses and the marker: nothing is taken away
}

void held_keys_fire_once() {
    const int fired = g_fired, spaces = g_edit_spaces;
    press(korvel::HOTKEY_CTRL | korvel::HOTKEY_SHIFT, 5);
    flush();
    CHECK(g_fired == fired + 1);
    CHECK(g_edit_spaces == spaces + 6);
}

void other_modifier_sets_fire_nothing() {
    using namespace korvel;
    const unsigned rows[] = {
        0,
        HOTKEY_CTRL,
        HOTKEY_SHIFT,
        HOTKEY_ALT | HOTKEY_SHIFT,
        HOTKEY_CTRL | HOTKEY_ALT | HOTKEY_SHIFT,
        HOTKEY_SUPER | HOTKEY_CTRL | HOTKEY_SHIFT,
    };
    for (unsigned modifiers : rows) {
        const int fired = g_fired;
        press(modifiers);
        flush();
        CHECK_MSG(g_fired == fired, "fired for modifiers " + std::to_string(modifiers));
    }
}

void nothing_after_unregister() {
    const int fired = g_fired;
    g_listener->unregister_hotkey(g_hotkey);
    press(korvel::HOTKEY_CTRL | korvel::HOTKEY_SHIFT);
    flush(); // the marker keeps the listener running
    CHECK(g_fired == fired);

    // With nothing registered the hook thread ends; a new registration starts it again.
    g_listener->unregister_hotkey(g_marker);
    press(korvel::HOTKEY_CTRL | korvel::HOTKEY_SHIFT);
    g_hotkey = register_text("ctrl+shift+space", g_fired);
    g_marker = register_text("command+space", g_markers);
    flush();
    CHECK(g_fired == fired);
    press(korvel::HOTKEY_CTRL | korvel::HOTKEY_SHIFT);
    flush();
    CHECK(g_fired == fired + 1);
}

// Ctrl+Shift pressed here, released in another program's window that the hook does not see,
// then a bare Space back here: the listener must go by the system's key state, not by the
// key-downs it saw.
void stale_modifiers_do_not_fire() {
    const int fired = g_fired;
    const std::wstring here = L"search --name " + std::wstring(WINDOW_TITLE) + L" ";
    const std::wstring there = L"search --name " + std::wstring(OTHER_WINDOW_TITLE) + L" ";
    run_x_command(here + L"windowfocus --sync %1 keydown ctrl+shift");
    CHECK_MSG(wait_until([] { return is_down(VK_CONTROL) && is_down(VK_SHIFT); }),
              "Ctrl+Shift typed in this window did not arrive");
    run_x_command(there + L"windowfocus --sync %1 keyup ctrl+shift " + here +
                  L"windowfocus --sync %1");
    CHECK_MSG(wait_until([] { return !is_down(VK_CONTROL) && !is_down(VK_SHIFT); }),
              "the system still holds Ctrl+Shift after the focus came back");
    // Without a window manager Wine does not activate the window again by itself.
    SetForegroundWindow(g_window);
    SetFocus(g_edit);
    CHECK_MSG(wait_until([] { return GetFocus() == g_edit; }), "the edit control has no focus");
    press(0);
    flush();
    CHECK(g_fired == fired);
    // And the real combination still works afterwards.
    press(korvel::HOTKEY_CTRL | korvel::HOTKEY_SHIFT);
    flush();
    CHECK(g_fired == fired + 1);
}

void open_window() {
    g_main_thread = GetCurrentThreadId();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"korvel-wine-hotkey-test";
    RegisterClassW(&window_class);
    g_window = CreateWindowExW(0, window_class.lpszClassName, WINDOW_TITLE,
                               WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 400, 200, nullptr, nullptr,
                               instance, nullptr);
    g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0, 380, 150,
                             g_window, nullptr, instance, nullptr);
    CHECK(g_window && g_edit);
    ShowWindow(g_window, SW_SHOW);
    SetForegroundWindow(g_window);
    SetFocus(g_edit);
    CHECK_MSG(wait_until([] { return GetFocus() == g_edit; }), "the edit control has no focus");
}

} // namespace

int main(int argc, char** argv) {
    try {
        open_window();
        g_listener = korvel::make_platform_hotkey_listener();
        g_hotkey = register_text("ctrl+shift+space", g_fired);
        g_marker = register_text("command+space", g_markers);
    } catch (const std::exception& e) {
        std::printf("FAIL!  set-up: %s\n", e.what());
        return 1;
    }
    const int result = wine_check::run_cases(
        {
            {"presses_fire_once_each_and_reach_the_edit",
             presses_fire_once_each_and_reach_the_edit},
            {"held_keys_fire_once", held_keys_fire_once},
            {"other_modifier_sets_fire_nothing", other_modifier_sets_fire_nothing},
            {"nothing_after_unregister", nothing_after_unregister},
            {"stale_modifiers_do_not_fire", stale_modifiers_do_not_fire},
        },
        argc, argv);
    g_listener.reset();
    DestroyWindow(g_window);
    return result;
}
