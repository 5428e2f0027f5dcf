#pragma once

// The desktop's shell window for the tests that start a program as the desktop user. On
// Windows explorer.exe has declared its own, and it stays. Wine's explorer.exe runs the
// desktop but declares no shell window, so there the test declares one of its own, as a shell
// does (SetShellWindow): its own process becomes the desktop's shell, whose token the start
// borrows. Wine makes windows only on a display; without one there is still no shell window.

#include <windows.h>

class ScopedShellWindow
{
public:
    ScopedShellWindow()
    {
        if (GetShellWindow() != nullptr)
            return;
        // Exported by user32, declared in no SDK header: a shell's call, not an application's.
        using SetShellWindowCall = BOOL(WINAPI *)(HWND);
        const HMODULE user32 = GetModuleHandleW(L"user32.dll");
        const auto setShellWindow =
            user32 ? reinterpret_cast<SetShellWindowCall>(
                         reinterpret_cast<void (*)()>(GetProcAddress(user32, "SetShellWindow")))
                   : nullptr;
        if (setShellWindow == nullptr)
            return;
        m_window = CreateWindowExW(0, L"STATIC", L"test shell", WS_POPUP, 0, 0, 1, 1, nullptr,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
        if (m_window != nullptr && !setShellWindow(m_window)) {
            DestroyWindow(m_window);
            m_window = nullptr;
        }
    }
    ~ScopedShellWindow()
    {
        // The desktop forgets a shell window that is destroyed.
        if (m_window != nullptr)
            DestroyWindow(m_window);
    }
    ScopedShellWindow(const ScopedShellWindow &) = delete;
    ScopedShellWindow &operator=(const ScopedShellWindow &) = delete;

    // The process that owns the desktop's shell window; 0 when there is none.
    DWORD ownerProcess() const
    {
        const HWND shell = GetShellWindow();
        DWORD processId = 0;
        if (shell != nullptr)
            GetWindowThreadProcessId(shell, &processId);
        return processId;
    }

private:
    HWND m_window = nullptr;
};
