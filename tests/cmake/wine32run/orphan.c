/* Starts a program that outlives it by half a minute, with its own output inherited, as a test
   that dies leaves an updater it started. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command, int show)
{
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    wchar_t line[] = L"C:\\windows\\system32\\ping.exe -n 30 127.0.0.1";
    (void)instance;
    (void)previous;
    (void)command;
    (void)show;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        printf("orphan: cannot start ping (%lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    puts("orphan: started");
    fflush(stdout);
    return 3;
}
