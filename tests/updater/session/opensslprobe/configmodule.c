/* A library that leaves a mark when it is loaded, in the file VANTOR_PROBE_MARK names. An
 * OpenSSL configuration names it as a module: OpenSSL loads it while reading the configuration
 * (and then refuses it, for it has no module entry point, but by then it has run). */
#ifdef _WIN32
#include <windows.h>

static void leaveMark(void)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"VANTOR_PROBE_MARK", path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, "loaded", 6, &written, NULL);
    CloseHandle(file);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH)
        leaveMark();
    return TRUE;
}
#else
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leaveMark(void)
{
    const char *path = getenv("VANTOR_PROBE_MARK");
    FILE *file = path ? fopen(path, "w") : NULL;
    if (file) {
        fputs("loaded", file);
        fclose(file);
    }
}
#endif
