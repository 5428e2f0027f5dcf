/*
 * A stand-in for the client in tests: a Windows program that records each start and exits.
 *
 * Every start appends one line, in UTF-8, to the file named like the program with ".started"
 * added ("Vantor.exe.started" beside "Vantor.exe"):
 *
 *     cwd=<current folder>\ttag=<VANTOR_TESTCLIENT_TAG, or empty>\tcmdline=<command line>\n
 *
 * The line goes out in a single append, so a reader sees it whole or not at all. The tag shows
 * which environment the program was given: a caller that sets VANTOR_TESTCLIENT_TAG sees it
 * again only when its own environment was passed on.
 */
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

static int appendUtf8(char *out, int capacity, int used, const wchar_t *text)
{
    int length = 0;
    if (used >= capacity)
        return used;
    length = WideCharToMultiByte(CP_UTF8, 0, text, -1, out + used, capacity - used, NULL, NULL);
    /* The count includes the terminating zero, which the next piece overwrites. */
    return length > 0 ? used + length - 1 : used;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show)
{
    static wchar_t marker[MAX_PATH + 16];
    static wchar_t folder[MAX_PATH + 1];
    static char line[4 * 4096];
    const wchar_t *tag = _wgetenv(L"VANTOR_TESTCLIENT_TAG");
    DWORD length = 0;
    DWORD written = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    int used = 0;

    (void)instance;
    (void)previous;
    (void)arguments;
    (void)show;

    length = GetModuleFileNameW(NULL, marker, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1;
    wcscat(marker, L".started");
    if (GetCurrentDirectoryW(MAX_PATH + 1, folder) == 0)
        folder[0] = L'\0';

    used = appendUtf8(line, (int)sizeof line, used, L"cwd=");
    used = appendUtf8(line, (int)sizeof line, used, folder);
    used = appendUtf8(line, (int)sizeof line, used, L"\ttag=");
    used = appendUtf8(line, (int)sizeof line, used, tag ? tag : L"");
    used = appendUtf8(line, (int)sizeof line, used, L"\tcmdline=");
    used = appendUtf8(line, (int)sizeof line, used, GetCommandLineW());
    used = appendUtf8(line, (int)sizeof line, used, L"\n");

    file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 2;
    if (!WriteFile(file, line, (DWORD)used, &written, NULL) || written != (DWORD)used) {
        CloseHandle(file);
        return 3;
    }
    CloseHandle(file);
    return 0;
}
