/*
 * A running client's stand-in on Windows, for the tests of what finds the programs that use a
 * file and asks them to close (updater/winsys/fileusers.h):
 *
 *     fileholder.exe <library> <closes|refuses>
 *
 * It loads the library (its own program and the library are then in use, as a client's are),
 * shows a window, and writes "<library>.loaded". Closing the window (WM_CLOSE) ends it, unless
 * it "refuses": then only TerminateProcess does.
 */
#include <windows.h>

#include <shellapi.h>

static int g_refuses = 0;

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        if (!g_refuses)
            DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show)
{
    static wchar_t marker[MAX_PATH + 16];
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    WNDCLASSW windowClass = {0};
    HWND window = NULL;
    HANDLE file = INVALID_HANDLE_VALUE;
    MSG message;

    (void)previous;
    (void)arguments;
    (void)show;
    if (words == NULL || count != 3 || wcslen(words[1]) >= MAX_PATH)
        return 2;
    g_refuses = wcscmp(words[2], L"refuses") == 0;
    if (LoadLibraryExW(words[1], NULL, DONT_RESOLVE_DLL_REFERENCES) == NULL)
        return 1;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"VantorFileHolder";
    if (!RegisterClassW(&windowClass))
        return 1;
    window = CreateWindowW(L"VantorFileHolder", L"File holder", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                           NULL, NULL, instance, NULL);
    if (window == NULL)
        return 1;
    ShowWindow(window, SW_SHOWNOACTIVATE);
    wcscpy(marker, words[1]);
    wcscat(marker, L".loaded");
    file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(file);
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
