/*
 * A stand-in for the desktop's shell, for the Windows runs under Wine that restart the client.
 *
 * The updater takes the desktop user to be whoever owns the shell window (GetShellWindow).
 * On Windows that is explorer.exe, which declares its window when the user signs in; Wine's
 * explorer.exe runs the desktop but declares none, so without this program every start of
 * the client as the desktop user is refused there. It makes a hidden window, declares it the
 * shell window (SetShellWindow) and runs until it is closed or killed; the desktop forgets
 * the window when it is destroyed or its process ends.
 *
 * Once the window is declared it writes one line to its standard output and flushes it:
 *
 *     shell window declared: process <id>\n
 *
 * so that a starter can wait for it before it starts the updater. Exit codes: 0 closed,
 * 1 no window could be made (Wine makes windows only on a display), 2 the desktop has a shell
 * window already or refused this one.
 */
#include <windows.h>

#include <stdio.h>

/* Exported by user32, declared in no SDK header: a shell's call, not an application's. */
__declspec(dllimport) BOOL WINAPI SetShellWindow(HWND window);

static LRESULT CALLBACK shellWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show)
{
    WNDCLASSW windowClass = {0};
    HWND window = NULL;
    HWND existing = NULL;
    DWORD owner = 0;
    MSG message;

    (void)previous;
    (void)arguments;
    (void)show;

    windowClass.lpfnWndProc = shellWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"VantorShellStandIn";
    if (!RegisterClassW(&windowClass))
        return 1;
    window = CreateWindowExW(0, windowClass.lpszClassName, L"Shell stand-in", WS_POPUP, 0, 0, 1,
                             1, NULL, NULL, instance, NULL);
    if (window == NULL) {
        fprintf(stderr, "shellstandin: no window could be made (Win32 %lu)\n", GetLastError());
        return 1;
    }
    /* The desktop keeps the shell it has: a second one would not be the desktop user's. */
    existing = GetShellWindow();
    if (existing != NULL) {
        GetWindowThreadProcessId(existing, &owner);
        fprintf(stderr, "shellstandin: the desktop has a shell window already (process %lu)\n",
                owner);
        DestroyWindow(window);
        return 2;
    }
    if (!SetShellWindow(window)) {
        fprintf(stderr, "shellstandin: the desktop refused the shell window\n");
        DestroyWindow(window);
        return 2;
    }
    printf("shell window declared: process %lu\n", GetCurrentProcessId());
    fflush(stdout);

    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
