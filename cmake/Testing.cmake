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

# The i686 tree builds only the Qt-free tests: its Update.exe is checked, not run.
option(VANTOR_QT_TESTS "Build the Qt tests too (where Qt is)" ON)
if(NOT VANTOR_WITH_QT)
    set(VANTOR_QT_TESTS OFF)
endif()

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
endfunction()

# Tests that write the updater's log, or read lines back from it. Under Wine that log lies in
# the user's AppData, which every test of the tree shares (one prefix, one user): they take
# turns, so that none reads another's lines.
function(vantor_shares_updater_log)
    if(WIN32)
        set_property(TEST ${ARGN} APPEND PROPERTY RESOURCE_LOCK updater_log)
    endif()
endfunction()

# vantor_add_gtest(NAME name SOURCES ... [LIBS ...] [SEPARATE reason])
#
# A GoogleTest program of its own; or, where VANTOR_GTEST_PROGRAM names a program (the i686
# tree, whose 32-bit programs may start under an emulator at a minute each), the objects of
# that one program, which CTest runs once. A test that cannot run there says why with
# SEPARATE: it is left out of that tree (and listed in gtest-left-out.txt) and runs in the
# x86-64 one. Properties of the test go through vantor_gtest_properties.
set(VANTOR_GTEST_PROGRAM "" CACHE STRING
    "Link the GoogleTest tests into this one program instead of one program each")
function(vantor_add_gtest)
    cmake_parse_arguments(T "" "NAME;SEPARATE" "SOURCES;LIBS" ${ARGN})
    if(NOT VANTOR_GTEST_PROGRAM)
        add_executable(${T_NAME} ${T_SOURCES})
        target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${VANTOR_GTEST_LIBS})
        if(CMAKE_CROSSCOMPILING AND WIN32)
            target_link_options(${T_NAME} PRIVATE -static)
        endif()
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
        vantor_test_environment(${T_NAME})
        return()
    endif()

    if(T_SEPARATE)
        # Kept as a target for the settings made on it; never built here.
        add_library(${T_NAME} OBJECT EXCLUDE_FROM_ALL ${T_SOURCES})
        target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${VANTOR_GTEST_LIBS})
        set_property(GLOBAL APPEND PROPERTY VANTOR_GTEST_LEFT_OUT "${T_NAME}: ${T_SEPARATE}")
        return()
    endif()
    add_library(${T_NAME} OBJECT ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${VANTOR_GTEST_LIBS})
    # The program lies in the first test's folder, where that test's data lies.
    get_property(dir GLOBAL PROPERTY VANTOR_GTEST_PROGRAM_DIR)
    if(NOT dir)
        set_property(GLOBAL PROPERTY VANTOR_GTEST_PROGRAM_DIR ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    set_property(GLOBAL APPEND PROPERTY VANTOR_GTEST_PROGRAM_TESTS ${T_NAME})
    set_property(GLOBAL APPEND PROPERTY VANTOR_GTEST_PROGRAM_LIBS ${T_LIBS})
endfunction()

# vantor_gtest_properties(name [PROPERTIES prop value ...] [ENVIRONMENT var=value ...]):
# set_tests_properties for the CTest test that runs the GoogleTest test `name`; ENVIRONMENT is
# appended. In the one-program tree the properties of all its tests meet on that program, so
# they must agree; a test left out there gets none.
function(vantor_gtest_properties name)
    cmake_parse_arguments(P "" "" "PROPERTIES;ENVIRONMENT" ${ARGN})
    if(NOT VANTOR_GTEST_PROGRAM)
        if(P_PROPERTIES)
            set_tests_properties(${name} PROPERTIES ${P_PROPERTIES})
        endif()
        if(P_ENVIRONMENT)
            set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${P_ENVIRONMENT})
        endif()
        return()
    endif()
    get_target_property(excluded ${name} EXCLUDE_FROM_ALL)
    if(NOT excluded)
        # Tests belong to their folder: the program's test is made last (below), with these.
        set_property(GLOBAL APPEND PROPERTY VANTOR_GTEST_PROGRAM_PROPERTIES ${P_PROPERTIES})
        set_property(GLOBAL APPEND PROPERTY VANTOR_GTEST_PROGRAM_ENVIRONMENT ${P_ENVIRONMENT})
    endif()
endfunction()

# Makes the one program of VANTOR_GTEST_PROGRAM and its CTest test, once every test folder has
# added its tests; lists the tests left out in gtest-left-out.txt.
function(vantor_finish_gtest_program)
    if(NOT VANTOR_GTEST_PROGRAM)
        return()
    endif()
    set(program ${VANTOR_GTEST_PROGRAM})
    get_property(tests GLOBAL PROPERTY VANTOR_GTEST_PROGRAM_TESTS)
    get_property(libs GLOBAL PROPERTY VANTOR_GTEST_PROGRAM_LIBS)
    get_property(dir GLOBAL PROPERTY VANTOR_GTEST_PROGRAM_DIR)
    get_property(properties GLOBAL PROPERTY VANTOR_GTEST_PROGRAM_PROPERTIES)
    get_property(environment GLOBAL PROPERTY VANTOR_GTEST_PROGRAM_ENVIRONMENT)
    get_property(left_out GLOBAL PROPERTY VANTOR_GTEST_LEFT_OUT)
    add_executable(${program})
    foreach(test IN LISTS tests)
        target_sources(${program} PRIVATE $<TARGET_OBJECTS:${test}>)
    endforeach()
    target_link_libraries(${program} PRIVATE ${libs} ${VANTOR_GTEST_LIBS})
    target_link_options(${program} PRIVATE -static)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
    add_test(NAME ${program} COMMAND ${program})
    vantor_test_environment(${program})
    if(properties)
        set_tests_properties(${program} PROPERTIES ${properties})
    endif()
    if(environment)
        list(REMOVE_DUPLICATES environment)
        set_property(TEST ${program} APPEND PROPERTY ENVIRONMENT ${environment})
    endif()
    # Each start of a 32-bit program may take a minute or more under the emulator.
    set_tests_properties(${program} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800)
    list(JOIN left_out "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/gtest-left-out.txt "${text}\n")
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
