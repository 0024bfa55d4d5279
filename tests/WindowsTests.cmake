# The Windows test executables of the cross-built node (cmake/toolchain-mingw64.cmake): the
# rooms whose code meets the operating system, each built from the test files that are written
# for every system. CTest runs each executable whole through Wine (CMAKE_CROSSCOMPILING_EMULATOR),
# one CTest test per room: starting Wine costs about a second, once per executable instead of
# once per case. The Wine prefix lives in the build folder, made on the first run.
#
# Left out: the tests that start shell scripts, fork, read /proc or /sys, or need the browser,
# the end-to-end rooms and the benches; the Linux build runs all of them.
# Install directory and executable names; host readings; owner-only files; stop signals;
# detached starts; update steps.
set(QUARVIX_WINDOWS_TESTS_platform platform/*_test.cpp)
set(QUARVIX_WINDOWS_TESTS_vault vault/crypto_test.cpp vault/files_test.cpp vault/vault_index_test.cpp
    vault/local_vault_test.cpp vault/leftover_sweep_test.cpp vault/segment_writer_test.cpp)
set(QUARVIX_WINDOWS_TESTS_machine machine/snapshot_test.cpp)
set(QUARVIX_WINDOWS_TESTS_storage storage/confined_files_test.cpp)
set(QUARVIX_WINDOWS_TESTS_updater updater/version_platform_test.cpp)
set(QUARVIX_WINDOWS_TEST_ROOMS platform vault machine storage updater)
# Cases left out on Windows for a known fault, each with the reason, as
# set(QUARVIX_WINDOWS_KNOWN_FAULTS_<room> "-Suite.Case:..."). None at present.

set(QUARVIX_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# No Mono or Gecko offer (it would wait for an answer), and no Wine chatter in the test output.
set(QUARVIX_WINE_ENVIRONMENT
    WINEPREFIX=${QUARVIX_WINE_PREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")

foreach(room IN LISTS QUARVIX_WINDOWS_TEST_ROOMS)
    set(room_sources)
    foreach(pattern IN LISTS QUARVIX_WINDOWS_TESTS_${room})
        file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
        list(APPEND room_sources ${found})
    endforeach()
    set(target quarvix_${room}_tests)
    add_executable(${target} ${room_sources})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE quarvix_core GTest::gtest GTest::gmock
                                            GTest::gtest_main quarvix_compile_options)
    quarvix_test_code_options(${target})
    quarvix_precompile_tests(${target})
    add_dependencies(${target} quarvix-server quarvix-updater)
    target_compile_definitions(${target} PRIVATE
        QUARVIX_SERVER_BINARY="$<TARGET_FILE:quarvix-server>"
        QUARVIX_UPDATER_BINARY="$<TARGET_FILE:quarvix-updater>")
    set(filter)
    if(QUARVIX_WINDOWS_KNOWN_FAULTS_${room})
        set(filter "--gtest_filter=${QUARVIX_WINDOWS_KNOWN_FAULTS_${room}}")
    endif()
    add_test(NAME windows_${room} COMMAND ${target} --gtest_brief=1 ${filter})
    set_tests_properties(windows_${room} PROPERTIES
        TIMEOUT 600 LABELS "windows;${room}" ENVIRONMENT "${QUARVIX_WINE_ENVIRONMENT}"
        # One Wine server per prefix: the rooms run one after another.
        RESOURCE_LOCK wine_prefix)
endforeach()

# The dashboard caller of the Windows node's end-to-end test (tests/e2e/windows_node_test.cpp),
# run by the Linux test suite under Wine: a Windows process of the node's own account.
add_executable(quarvix-dashboard-probe windows_dashboard_probe.cpp)
target_link_libraries(quarvix-dashboard-probe PRIVATE PkgConfig::HTTPLIB quarvix_compile_options)
