# Warning and sanitizer flags shared by every target of the project.
add_library(quarvix_compile_options INTERFACE)
target_compile_options(quarvix_compile_options INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12 reports false "may be used uninitialized" warnings inside nlohmann-json's iterators
# once they are inlined into our code; the check stays on for every other compiler.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(quarvix_compile_options INTERFACE -Wno-maybe-uninitialized)
endif()
if(QUARVIX_WARNINGS_AS_ERRORS)
    target_compile_options(quarvix_compile_options INTERFACE -Werror)
endif()
if(QUARVIX_SANITIZE)
    target_compile_options(quarvix_compile_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    # The sanitizers' records (one per instrumented global and per check's source location)
    # hold pointers: about two million in a test executable, which a position-independent
    # executable relocates at each start, a third of a second for a test that takes a
    # hundredth of it. Linked at a fixed address they need no relocation; the checks are the
    # same.
    target_link_options(quarvix_compile_options INTERFACE -fsanitize=address,undefined
        $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(QUARVIX_TSAN)
    target_compile_options(quarvix_compile_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(quarvix_compile_options INTERFACE -fsanitize=thread)
endif()
if(QUARVIX_FUZZ)
    # Coverage for the fuzzer everywhere; the fuzz targets link libFuzzer's main themselves.
    target_compile_options(quarvix_compile_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    target_link_options(quarvix_compile_options INTERFACE -fsanitize=address,undefined)
endif()
# Release builds record no folder of the machine that built them: in file names the compiler
# writes (__FILE__, debugging information) the source folder becomes "." and the build folder
# "build", so that two builds of one commit in different folders give the same bytes. The last
# matching map wins, hence the build folder (often inside the source folder) second. Other builds
# keep absolute paths, which debuggers need.
target_compile_options(quarvix_compile_options INTERFACE
    "$<$<CONFIG:Release>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.;-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
