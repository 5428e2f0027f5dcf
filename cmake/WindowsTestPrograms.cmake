# Small Windows programs that the tests build for themselves with mingw-w64: the test client
# and executables with chosen version resources. They are built by custom commands calling
# the mingw-w64 tools directly, so every tree has them, the native one included.
#
# vantor_add_windows_test_program(<target> OUTPUT <exe> SOURCES <c files>...
#     [ARCH i686|x86_64]          machine of the program; x86_64 (default) runs under the Wine
#                                 of this machine, which has no 32-bit part
#     [FILE_VERSION a.b.c.d]      gives the program a version resource with this file version
#     [PRODUCT_VERSION a.b.c.d]   its product version; the file version unless given
#     [VERSION_TEXT text]         the versions in its string table; the file version unless given
#     [RESOURCE <rc file>]        a resource script of the caller's instead
#     [LOAD_CONFIG]               links the shipped programs' load configuration (loadconfig.c),
#                                 its directory left for cmake/set-load-config.py to point
#     [LIBRARY])                  a DLL instead of a program

set(_vantor_testprogram_version_rc ${CMAKE_CURRENT_LIST_DIR}/testprogram_version.rc.in)

function(vantor_add_windows_test_program target)
    cmake_parse_arguments(P "LIBRARY;LOAD_CONFIG" "OUTPUT;ARCH;FILE_VERSION;PRODUCT_VERSION;VERSION_TEXT;RESOURCE"
                          "SOURCES" ${ARGN})
    if(NOT P_ARCH)
        set(P_ARCH x86_64)
    endif()
    find_program(VANTOR_MINGW_${P_ARCH}_GCC ${P_ARCH}-w64-mingw32-gcc REQUIRED
                 DOC "mingw-w64 C compiler for the Windows test programs")
    find_program(VANTOR_MINGW_${P_ARCH}_WINDRES ${P_ARCH}-w64-mingw32-windres REQUIRED
                 DOC "mingw-w64 resource compiler for the Windows test programs")
    set(gcc ${VANTOR_MINGW_${P_ARCH}_GCC})
    set(windres ${VANTOR_MINGW_${P_ARCH}_WINDRES})

    set(sources)
    foreach(source IN LISTS P_SOURCES)
        get_filename_component(source ${source} ABSOLUTE)
        list(APPEND sources ${source})
    endforeach()
    if(P_LOAD_CONFIG)
        list(APPEND sources ${VANTOR_LOAD_CONFIG_SOURCE})
    endif()

    set(rc)
    if(P_FILE_VERSION)
        if(NOT P_PRODUCT_VERSION)
            set(P_PRODUCT_VERSION ${P_FILE_VERSION})
        endif()
        if(NOT P_VERSION_TEXT)
            set(P_VERSION_TEXT ${P_FILE_VERSION})
        endif()
        string(REPLACE "." "," _file_commas ${P_FILE_VERSION})
        string(REPLACE "." "," _product_commas ${P_PRODUCT_VERSION})
        set(_version_text ${P_VERSION_TEXT})
        set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
        configure_file(${_vantor_testprogram_version_rc} ${rc} @ONLY)
    elseif(P_RESOURCE)
        get_filename_component(rc ${P_RESOURCE} ABSOLUTE)
    endif()

    set(objects)
    set(commands)
    if(rc)
        set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}.res.o)
        list(APPEND objects ${object})
        list(APPEND commands COMMAND ${windres} -O coff -i ${rc} -o ${object})
    endif()
    if(P_LIBRARY)
        set(kind -shared)
    else()
        set(kind -municode -mwindows)
    endif()
    get_filename_component(folder ${P_OUTPUT} DIRECTORY)
    add_custom_command(OUTPUT ${P_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        ${commands}
        COMMAND ${gcc} -std=c11 -O2 -Wall -Wextra ${kind} -static -s
                -o ${P_OUTPUT} ${sources} ${objects}
        DEPENDS ${sources} ${rc}
        COMMENT "Building the Windows test program ${P_OUTPUT}"
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${P_OUTPUT})
endfunction()
