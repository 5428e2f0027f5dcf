/* Linked into every Windows program by vantor_restrict_dll_search (WindowsDllSearch.cmake). */
#include <windows.h>

typedef BOOL(WINAPI *SetDefaultDllDirectoriesFunction)(DWORD);

/* Before every other constructor (101 is the first priority a program may use), so that no
 * static initialiser loads a DLL while the program's folder is still searched. Looked up
 * rather than imported: a Windows 7 without KB2533623 lacks it, and an import would keep the
 * program from starting there at all. */
__attribute__((constructor(101))) static void restrictDllSearch(void)
{
    const SetDefaultDllDirectoriesFunction setDefaultDllDirectories =
        (SetDefaultDllDirectoriesFunction)(void *)GetProcAddress(
            GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
    if (setDefaultDllDirectories)
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
