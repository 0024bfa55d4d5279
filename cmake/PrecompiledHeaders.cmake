# Precompiled headers: nlohmann-json, GoogleTest and the standard headers most files include
# take about half of each compilation to parse. They are parsed once per build instead: once
# for the node's library and once for all test executables, which share one header.
#
# -DQUARVIX_PRECOMPILED_HEADERS=OFF builds without them; the fuzz build does, so each file's
# own includes stay complete.
option(QUARVIX_PRECOMPILED_HEADERS "Precompile the heaviest headers" ON)

set(QUARVIX_PRECOMPILED_STANDARD_HEADERS
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <vector>)

# quarvix_precompile_core(<target>): the node's library.
function(quarvix_precompile_core target)
    if(QUARVIX_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} PRIVATE ${QUARVIX_PRECOMPILED_STANDARD_HEADERS}
                                  <nlohmann/json.hpp>)
    endif()
endfunction()

# quarvix_precompile_tests(<target>): the first test executable gets the tests' header, the
# others reuse it (they are compiled with the same flags and definitions).
function(quarvix_precompile_tests target)
    if(NOT QUARVIX_PRECOMPILED_HEADERS)
        return()
    endif()
    get_property(owner GLOBAL PROPERTY QUARVIX_TEST_PCH_OWNER)
    if(owner)
        target_precompile_headers(${target} REUSE_FROM ${owner})
    else()
        target_precompile_headers(${target} PRIVATE ${QUARVIX_PRECOMPILED_STANDARD_HEADERS}
                                  <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
        set_property(GLOBAL PROPERTY QUARVIX_TEST_PCH_OWNER ${target})
    endif()
endfunction()
