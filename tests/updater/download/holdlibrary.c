/*
 * Keeps a library loaded, as a running client keeps its DLLs: loads the file named on its
 * command line, then writes "<file>.loaded" and waits until it is ended.
 */
#include <windows.h>

#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show)
{
    static wchar_t marker[MAX_PATH + 16];
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    HANDLE file = INVALID_HANDLE_VALUE;

    (void)instance;
    (void)previous;
    (void)arguments;
    (void)show;
    if (words == NULL || count != 2 || wcslen(words[1]) >= MAX_PATH)
        return 2;
    if (LoadLibraryW(words[1]) == NULL)
        return 1;
    wcscpy(marker, words[1]);
    wcscat(marker, L".loaded");
    file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(file);
    Sleep(INFINITE);
    return 0;
}
