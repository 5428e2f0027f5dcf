/* The program's load configuration, linked into every Windows program by
 * vantor_restrict_dll_search (WindowsDllSearch.cmake). Its one setting is DependentLoadFlags:
 * the loader of Windows 10 1607 and later resolves the program's start-up imports with these
 * LoadLibraryEx search flags, here the system folder only. SetDefaultDllDirectories
 * (restrictdllsearch.c) comes too late for those: they are loaded before any of our code runs.
 *
 * GNU ld 2.40 does not point the image's load-configuration directory at _load_config_used as
 * the Microsoft linker does, so cmake/set-load-config.py does it after the link. It finds the
 * structure by its section, which must hold it alone: the name here and there must agree. */
#include <windows.h>

#include <stddef.h>

#define VANTOR_LOAD_CONFIG_SECTION ".loadcfg"

/* The structure ends after SecurityCookie: the fields after it are left out of Size, so the
 * loader reads them as absent.
 *
 * On i686 that matters. SEHandlerTable and SEHandlerCount, the next two fields, are SafeSEH:
 * an image that lists its exception handlers there may have only those called, every other
 * handler ending the program instead. GNU ld builds no such list (gcc's code is not built for
 * it), so the fields could only be zero, and what an empty list means is then up to each
 * Windows version's reading of it. Outside Size, the image states nothing about its handlers
 * and stays what it was before it had a load configuration: one without SafeSEH information.
 * The x86-64 structure ends at the same field, so that both declare the same: no handler
 * table, no guard (CFG) fields, and no security cookie for the loader to initialise (0; gcc's
 * stack protector keeps a cookie of its own). */
#ifdef _WIN64
typedef IMAGE_LOAD_CONFIG_DIRECTORY64 VantorLoadConfig;
_Static_assert(offsetof(VantorLoadConfig, SEHandlerTable) == 96, "x86-64 load config layout");
_Static_assert(offsetof(VantorLoadConfig, Reserved1) == 78, "x86-64 load config layout");
#else
typedef IMAGE_LOAD_CONFIG_DIRECTORY32 VantorLoadConfig;
_Static_assert(offsetof(VantorLoadConfig, SEHandlerTable) == 64, "i686 load config layout");
_Static_assert(offsetof(VantorLoadConfig, Reserved1) == 54, "i686 load config layout");
#endif

/* Kept by the link (-u in WindowsDllSearch.cmake) although nothing refers to it. mingw-w64 10's
 * winnt.h still calls DependentLoadFlags by its old name, Reserved1 (after CSDVersion). */
__attribute__((section(VANTOR_LOAD_CONFIG_SECTION), used))
const VantorLoadConfig _load_config_used = {
    .Size = offsetof(VantorLoadConfig, SEHandlerTable),
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,
};
