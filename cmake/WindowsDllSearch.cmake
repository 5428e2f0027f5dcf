# Programs that run elevated must not load a DLL that someone planted beside them. Windows
# looks for a DLL in the program's folder first, and an installation outside Program Files
# (D:\Vantor, say) may be writable by every user. The KnownDLLs always come from the system
# folder; every other Windows DLL is a candidate for planting.
#
# vantor_restrict_dll_search(<target> [DELAY_LOAD]) makes <target> restrict the DLL search to
# the system folder before anything else runs (SetDefaultDllDirectories, from a constructor
# that runs before every other one): every DLL loaded later comes from there. DELAY_LOAD also
# loads each Windows DLL that is not a KnownDLL on first use instead of at start-up (its import
# library is replaced by a delay-load one), so that the restricted search applies to it too.
#
# What is imported at start-up is loaded before any of the program's code runs. For those
# imports every program also gets a load configuration (cmake/loadconfig.c) whose dependent-load
# flags have the loader of Windows 10 1607 and later search the system folder only. Debian 12's
# GNU ld (2.40) links the structure in but does not point the image's load-configuration
# directory at it: cmake/set-load-config.py does that after the link. Older Windows ignores the
# flags and still loads start-up imports from the program's folder first.
#
# dlltool's i686 delay-load libraries leave a call through a dllimport declaration (as Qt's
# calls into uxtheme, dwmapi, userenv ...) jumping to address 0: only a program whose calls
# into those DLLs are declared without dllimport (the driver helper's) can use DELAY_LOAD.

# The Windows DLLs, other than KnownDLLs, that DELAY_LOAD loads on first use.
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

set(_vantor_delay_import_dir "${CMAKE_BINARY_DIR}/delayload")
_vantor_make_delay_import_libraries("${_vantor_delay_import_dir}")

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_vantor_load_config_symbol __load_config_used) # the C underscore again
else()
    set(_vantor_load_config_symbol _load_config_used)
endif()

function(vantor_restrict_dll_search target)
    cmake_parse_arguments(R "DELAY_LOAD" "" "" ${ARGN})
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/restrictdllsearch.c"
        "${VANTOR_LOAD_CONFIG_SOURCE}")
    # Nothing refers to the load configuration: kept from --gc-sections by name.
    target_link_options(${target} PRIVATE "-Wl,-u,${_vantor_load_config_symbol}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${VANTOR_SET_LOAD_CONFIG} "$<TARGET_FILE:${target}>"
        VERBATIM)
    if(R_DELAY_LOAD)
        # Searched before the toolchain's own folder: -lnewdev finds the delay-load library.
        target_link_directories(${target} BEFORE PRIVATE "${_vantor_delay_import_dir}")
    endif()
endfunction()
