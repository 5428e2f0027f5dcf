# Programs that run elevated must not load a DLL that someone planted beside them. Windows
# looks for a DLL in the program's folder first, and an installation outside Program Files
# (D:\Vantor, say) may be writable by every user. The KnownDLLs always come from the system
# folder; every other Windows DLL is a candidate for planting.
#
# vantor_restrict_dll_search(<target>) makes <target>:
#  - restrict the DLL search to the system folder before anything else runs
#    (SetDefaultDllDirectories, from a constructor that runs before every other one);
#  - load each Windows DLL that is not a KnownDLL on first use instead of at start-up (its
#    import library is replaced by a delay-load one), so that the restricted search applies
#    to it.
# A static import of such a DLL would be loaded by the loader before any of the program's
# code runs. The PE load configuration's dependent-load flags would have the loader restrict
# those too, on Windows 10 and later, but Debian 12's GNU ld (2.40) cannot write a load
# configuration, and Windows 7/8 and Wine ignore the flags; delayed loading works on all.
# check-windows-exe.sh checks that only KnownDLLs (those of Windows 7: later versions list
# more, not fewer) are left among the static imports.

# The Windows DLLs other than those that the programs (Qt, curl and OpenSSL included) import.
set(VANTOR_DELAY_LOADED_DLLS bcrypt comctl32 crypt32 dnsapi dwmapi iphlpapi mpr netapi32
    newdev secur32 shcore userenv uxtheme version winmm wintrust wtsapi32)

# The delay-load import libraries, made once per tree from the toolchain's import libraries:
# their exports, the DLL named, and thunks that load it on the first call.
function(_vantor_make_delay_import_libraries out)
    string(REGEX REPLACE "-gcc(-posix)?$" "" _prefix "${CMAKE_C_COMPILER}")
    set(_nm ${_prefix}-nm)
    set(_dlltool ${_prefix}-dlltool)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(_imp "__imp__") # i686 names carry the C underscore, and stdcall's @<bytes>
    else()
        set(_imp "__imp_")
    endif()
    file(MAKE_DIRECTORY "${out}")
    foreach(dll IN LISTS VANTOR_DELAY_LOADED_DLLS)
        set(_lib "${out}/lib${dll}.a")
        if(EXISTS "${_lib}")
            continue()
        endif()
        find_library(_import_lib_${dll} NAMES lib${dll}.a REQUIRED NO_CACHE)
        execute_process(COMMAND ${_nm} "${_import_lib_${dll}}"
            OUTPUT_VARIABLE _symbols COMMAND_ERROR_IS_FATAL ANY)
        string(REGEX MATCHALL "[^\n]* I ${_imp}[^\n]+" _lines "${_symbols}")
        set(_def "LIBRARY ${dll}.dll\nEXPORTS\n")
        foreach(_line IN LISTS _lines)
            string(REGEX REPLACE ".* I ${_imp}" "" _name "${_line}")
            string(APPEND _def "${_name}\n")
        endforeach()
        if(NOT _lines)
            message(FATAL_ERROR "lib${dll}.a: no functions found")
        endif()
        file(WRITE "${out}/${dll}.def" "${_def}")
        # -k: the DLL exports the names without stdcall's @<bytes>.
        execute_process(COMMAND ${_dlltool} -k -d "${out}/${dll}.def" -D ${dll}.dll
            -y "${_lib}.tmp" COMMAND_ERROR_IS_FATAL ANY)
        file(RENAME "${_lib}.tmp" "${_lib}")
    endforeach()
endfunction()

function(vantor_restrict_dll_search target)
    set(_dir "${CMAKE_BINARY_DIR}/delayload")
    _vantor_make_delay_import_libraries("${_dir}")
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/restrictdllsearch.c")
    # Searched before the toolchain's own folder: -lversion finds the delay-load library.
    target_link_directories(${target} BEFORE PRIVATE "${_dir}")
endfunction()
