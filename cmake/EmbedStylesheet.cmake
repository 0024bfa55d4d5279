# Writes the stylesheet INPUT into OUTPUT as a C++ source that defines
# NAMESPACE::FUNCTION_pieces(), the file as consecutive pieces (std::span of std::string_view),
# and NAMESPACE::FUNCTION_sha256(), its SHA-256 in hexadecimal, once that digest is checked
# against SHA256 (the build fails on a mismatch). HEADER, when given, is included first (the header that declares both). Run with
# cmake -P.
#
# The text goes in as raw string literals of about 8 KiB each, cut after a '}' so that no
# character is split: compilers limit the length of one literal (MSVC), and raw strings
# compile far faster than a byte array of the same size. The pieces stay in the executable's
# read-only data and are sent one after the other: no copy of the whole is ever made.
file(SHA256 ${INPUT} digest)
if(NOT digest STREQUAL SHA256)
    message(FATAL_ERROR "${INPUT} has SHA-256 ${digest}, expected ${SHA256} "
                        "(cmake/web-assets.lock): refusing to compile it in.")
endif()
file(READ ${INPUT} content)
set(delimiter "qvxcss")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
endif()

set(pieces "")
string(LENGTH "${content}" left)
while(left GREATER 0)
    if(left GREATER 8192)
        string(SUBSTRING "${content}" 8192 -1 tail)
        string(FIND "${tail}" "}" cut)
        if(cut EQUAL -1)
            set(length ${left})
        else()
            math(EXPR length "8192 + ${cut} + 1")
        endif()
    else()
        set(length ${left})
    endif()
    string(SUBSTRING "${content}" 0 ${length} piece)
    string(APPEND pieces "    R\"${delimiter}(${piece})${delimiter}\"sv,\n")
    string(SUBSTRING "${content}" ${length} -1 content)
    math(EXPR left "${left} - ${length}")
endwhile()

get_filename_component(source_name ${INPUT} NAME)
set(include_header "")
if(HEADER)
    set(include_header "#include \"${HEADER}\"\n\n")
endif()
file(WRITE ${OUTPUT}.tmp
"// Generated from ${source_name} (SHA-256 ${digest}) at build time.
${include_header}#include <span>
#include <string_view>

namespace ${NAMESPACE} {
namespace {
using namespace std::string_view_literals;
// With the sv suffix the compiler takes each length as given instead of evaluating strlen.
constexpr std::string_view kPieces[] = {
${pieces}};
}  // namespace

std::span<const std::string_view> ${FUNCTION}_pieces() {
    return kPieces;
}

std::string_view ${FUNCTION}_sha256() {
    return \"${digest}\";
}
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
