# Test helpers shared by every test folder.
#
# Every test runs with its own HOME, XDG folders and TMPDIR inside the build tree, so that
# no test can reach the real home or temporary folder even by accident.

if(CMAKE_CROSSCOMPILING)
    # Debian ships GoogleTest as source; build it with the cross compiler.
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # The cross-built tests are Windows console programs: link the runtimes statically so
    # that Wine needs nothing beside the executable.
    set(VANTOR_GTEST_LIBS gtest gtest_main)
else()
    find_package(GTest REQUIRED)
    set(VANTOR_GTEST_LIBS GTest::gtest GTest::gtest_main)
endif()

option(VANTOR_QT_TESTS "Build the Qt tests too (where Qt is)" ON)
if(NOT VANTOR_WITH_QT)
    set(VANTOR_QT_TESTS OFF)
endif()

# The tree's Wine prefix, made before any test that may start a Windows program (the native
# stand-ins start some too): a first start would otherwise set it up within that test's own
# time, its 32-bit half perhaps emulated. Copied from a cache outside the tree (scripts/wow64.sh).
add_test(NAME wine_prefix
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/wow64.sh prefix ${CMAKE_BINARY_DIR}/wineprefix)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix)

function(vantor_test_environment test_name)
    set(root "${CMAKE_BINARY_DIR}/test-sandbox/${test_name}")
    file(MAKE_DIRECTORY "${root}/home" "${root}/tmp" "${root}/data" "${root}/config"
         "${root}/cache" "${root}/runtime")
    file(CHMOD "${root}/runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT
        "HOME=${root}/home"
        "TMPDIR=${root}/tmp"
        "XDG_DATA_HOME=${root}/data"
        "XDG_CONFIG_HOME=${root}/config"
        "XDG_CACHE_HOME=${root}/cache"
        "XDG_RUNTIME_DIR=${root}/runtime"
        "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
    # The Windows programs that the tests (or the updater's stand-ins) start through `wine`
    # get Wine's 64-bit loader, whatever Debian's wine command prefers with wine32 installed.
    set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
        "PATH=path_list_prepend:${PROJECT_SOURCE_DIR}/cmake/wine64")
    set_property(TEST ${test_name} APPEND PROPERTY FIXTURES_REQUIRED wine_prefix)
    # cmake/wine32-run.sh's answer where 32-bit programs cannot run: skipped, not passed.
    if(CMAKE_CROSSCOMPILING AND WIN32)
        set_tests_properties(${test_name} PROPERTIES SKIP_RETURN_CODE 77)
    endif()
endfunction()

# Tests that write the updater's log, or read lines back from it. Under Wine that log lies in
# the user's AppData, which every test of the tree shares (one prefix, one user): they take
# turns, so that none reads another's lines.
function(vantor_shares_updater_log)
    if(WIN32)
        set_property(TEST ${ARGN} APPEND PROPERTY RESOURCE_LOCK updater_log)
    endif()
endfunction()

# vantor_add_gtest(NAME name SOURCES ... [LIBS ...]): a GoogleTest program and its CTest test.
function(vantor_add_gtest)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${VANTOR_GTEST_LIBS})
    if(CMAKE_CROSSCOMPILING AND WIN32)
        target_link_options(${T_NAME} PRIVATE -static)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    vantor_test_environment(${T_NAME})
endfunction()

# vantor_add_qtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [SUITE suite | STANDALONE]
#                  [ARGS ...] [PROFILE profile])
#
# A Qt test program of its own; or, where VANTOR_QT_TEST_SUITES is on (the Windows trees, whose
# programs link Qt statically), a test of the program <suite> (tests/support/testsuite.h), and
# only when it names one (or is STANDALONE: a test with a main() of its own). Either way `name`
# is the CTest test and the target of its sources. ARGS go to the test's CTest command only
# (test functions to run, say), not to vantor_qtest_command's. PROFILE is the deployment profile
# the test links (the release's by default); a suite's tests all take the default one.
option(VANTOR_QT_TEST_SUITES "Link the Qt tests of a subsystem into one program"
       ${CMAKE_CROSSCOMPILING})
# The platform the Qt tests draw on. Under Wine it is the one Update.exe uses, on the virtual
# display that scripts/test.sh gives the Windows tests. (The Windows Qt has no offscreen
# platform: that one draws text through FreeType, which it is built without.)
if(CMAKE_CROSSCOMPILING AND WIN32)
    set(VANTOR_TEST_QPA_PLATFORM windows)
else()
    set(VANTOR_TEST_QPA_PLATFORM offscreen)
endif()

function(vantor_add_qtest)
    cmake_parse_arguments(T "STANDALONE" "NAME;SUITE;PROFILE" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
    # Exactly one deployment profile: the release's unless the test names its own.
    if(TARGET updater_profile)
        if(NOT T_PROFILE)
            set(T_PROFILE updater_profile)
        endif()
        list(APPEND T_SOURCES $<TARGET_OBJECTS:${T_PROFILE}>)
    endif()
    if(VANTOR_QT_TEST_SUITES AND NOT T_STANDALONE)
        set(objects ${T_SOURCES})
        list(FILTER objects INCLUDE REGEX "^\\$<TARGET_OBJECTS:")
        list(FILTER T_SOURCES EXCLUDE REGEX "^\\$<TARGET_OBJECTS:")
        if(NOT T_SUITE)
            # Not part of this tree's suites: the target exists for the settings made on it,
            # is never built, and CTest lists the test as disabled in every run.
            add_library(${T_NAME} OBJECT EXCLUDE_FROM_ALL ${T_SOURCES})
            target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt5::Test)
            add_test(NAME ${T_NAME} COMMAND ${CMAKE_COMMAND} -E false)
            set_tests_properties(${T_NAME} PROPERTIES DISABLED TRUE)
            return()
        endif()
        add_library(${T_NAME} OBJECT ${T_SOURCES})
        vantor_no_static_qt_plugins(${T_NAME})
        target_compile_definitions(${T_NAME} PRIVATE VANTOR_TEST_NAME="${T_NAME}")
        target_compile_options(${T_NAME} PRIVATE
            -include ${PROJECT_SOURCE_DIR}/tests/support/testsuite.h)
        if(NOT TARGET ${T_SUITE})
            add_executable(${T_SUITE} ${PROJECT_SOURCE_DIR}/tests/support/testsuitemain.cpp)
            target_link_libraries(${T_SUITE} PRIVATE Qt5::Widgets Qt5::Test)
            vantor_link_static_qt_plugins(${T_SUITE})
        endif()
        # Objects that several tests of the suite name go in once.
        get_property(linked TARGET ${T_SUITE} PROPERTY VANTOR_SUITE_OBJECTS)
        foreach(object IN LISTS objects)
            if(NOT object IN_LIST linked)
                target_sources(${T_SUITE} PRIVATE ${object})
                set_property(TARGET ${T_SUITE} APPEND PROPERTY VANTOR_SUITE_OBJECTS ${object})
            endif()
        endforeach()
        target_link_libraries(${T_SUITE} PRIVATE ${T_NAME} ${T_LIBS})
        set(command ${T_SUITE} ${T_NAME})
    else()
        add_executable(${T_NAME} ${T_SOURCES})
        vantor_link_static_qt_plugins(${T_NAME})
        set(command ${T_NAME})
    endif()
    if(CMAKE_CROSSCOMPILING AND WIN32)
        # Without a console Qt Test on Windows writes to the debugger (OutputDebugString), which
        # CTest never sees; under Wine the build machine's stderr is a file it can write.
        list(APPEND command -o "Z:/dev/stderr,txt")
    endif()
    add_test(NAME ${T_NAME} COMMAND ${command} ${T_ARGS})
    set_property(GLOBAL PROPERTY VANTOR_QTEST_COMMAND_${T_NAME} ${command})
    set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt5::Test)
    vantor_test_environment(${T_NAME})
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT
        "QT_QPA_PLATFORM=${VANTOR_TEST_QPA_PLATFORM}")
    if(T_LABELS)
        set_property(TEST ${T_NAME} PROPERTY LABELS ${T_LABELS})
    endif()
    if(CMAKE_CROSSCOMPILING AND WIN32)
        # Where 32-bit programs are emulated, the end-to-end functions (forty passes with TLS
        # on both ends of one process, two dozen killed runs of Update.exe) take four to eight
        # minutes on a loaded machine: past Qt Test's five for one function.
        set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT QTEST_FUNCTION_TIMEOUT=1200000)
        if("e2e" IN_LIST T_LABELS)
            set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 1500)
        endif()
    endif()
    # The thread-sanitizer tree builds only these.
    if("threaded" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY VANTOR_THREADED_TESTS ${T_NAME})
    endif()
endfunction()

# vantor_qtest_command(<variable> <name>): the command that runs the Qt test <name>, for a
# second CTest test of the same program.
function(vantor_qtest_command variable name)
    get_property(command GLOBAL PROPERTY VANTOR_QTEST_COMMAND_${name})
    set(${variable} ${command} PARENT_SCOPE)
endfunction()

# Labels:
#   threaded  tests of code that runs on several threads; also run under ThreadSanitizer
#   e2e       slow end-to-end suites; run once, in the plain native tree
