# The Windows libraries of Update.exe in the cross trees: a static Qt, libcurl and OpenSSL,
# built from Debian's sources by scripts/windows-deps.sh into VANTOR_WINDOWS_DEPS (its
# --print-prefix names the folder). Included before Qt is looked for.
#
# vantor_link_static_qt_plugins(<target>) links exactly the Qt plugins that the updater needs
# into a program of a static Qt; with a shared Qt, Qt finds its plugins itself and this does
# nothing.
# vantor_no_static_qt_plugins(<target>) keeps them out of an object library, whose objects
# all go into the program: the program chooses.

set(VANTOR_WINDOWS_DEPS "" CACHE PATH
    "Prefix of the Windows libraries from scripts/windows-deps.sh (Windows cross trees only)")
set(VANTOR_STATIC_QT OFF)

if(CMAKE_CROSSCOMPILING AND WIN32 AND VANTOR_WINDOWS_DEPS)
    if(NOT EXISTS "${VANTOR_WINDOWS_DEPS}/.complete")
        message(FATAL_ERROR "No complete build of the Windows libraries in "
                            "${VANTOR_WINDOWS_DEPS}: run scripts/windows-deps.sh")
    endif()
    set(VANTOR_STATIC_QT ON)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${VANTOR_WINDOWS_DEPS}")
    set(OPENSSL_ROOT_DIR "${VANTOR_WINDOWS_DEPS}")
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    # Everything beside Windows' own DLLs is linked in, the compiler's runtimes included;
    # release programs without their symbols.
    add_link_options(-static $<$<CONFIG:Release>:-s>)
endif()

# Called after Qt, libcurl and OpenSSL have been found.
macro(vantor_windows_qt_fixups)
    if(VANTOR_STATIC_QT)
        find_package(CURL REQUIRED)
        find_package(OpenSSL REQUIRED)
        set_target_properties(CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PROPERTIES
            IMPORTED_GLOBAL TRUE)
        # The static libcurl names what it was built with; its header must know it is static.
        set_property(TARGET CURL::libcurl APPEND PROPERTY
            INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
        set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
            OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 bcrypt)
        set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
            ws2_32 crypt32 bcrypt)
    endif()
endmacro()

function(vantor_link_static_qt_plugins target)
    if(NOT VANTOR_STATIC_QT)
        return()
    endif()
    qt5_import_plugins(${target}
        INCLUDE_BY_TYPE platforms Qt5::QWindowsIntegrationPlugin
        INCLUDE_BY_TYPE styles Qt5::QWindowsVistaStylePlugin
        INCLUDE_BY_TYPE iconengines Qt5::QSvgIconPlugin
        INCLUDE_BY_TYPE imageformats
            Qt5::QGifPlugin Qt5::QICOPlugin Qt5::QJpegPlugin Qt5::QSvgPlugin
        EXCLUDE_BY_TYPE bearer generic platforminputcontexts platformthemes printsupport)
endfunction()

function(vantor_no_static_qt_plugins target)
    if(VANTOR_STATIC_QT)
        qt5_import_plugins(${target} EXCLUDE_BY_TYPE platforms styles iconengines imageformats
            bearer generic platforminputcontexts platformthemes printsupport)
    endif()
endfunction()
