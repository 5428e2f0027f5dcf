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
endfunction()

# vantor_add_gtest(NAME name SOURCES ... [LIBS ...])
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

# vantor_add_qtest(NAME name SOURCES ... [LIBS ...] [LABELS ...])
function(vantor_add_qtest)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt5::Test)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    vantor_test_environment(${T_NAME})
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    if(T_LABELS)
        set_property(TEST ${T_NAME} PROPERTY LABELS ${T_LABELS})
    endif()
    # The thread-sanitizer tree builds only these.
    if("threaded" IN_LIST T_LABELS)
        set_property(GLOBAL APPEND PROPERTY VANTOR_THREADED_TESTS ${T_NAME})
    endif()
endfunction()

# Labels:
#   threaded  tests of code that runs on several threads; also run under ThreadSanitizer
#   e2e       slow end-to-end suites; run once, in the plain native tree
