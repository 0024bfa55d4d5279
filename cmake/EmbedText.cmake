# Writes the text of INPUT into OUTPUT as a C++ header holding one constant,
# NAMESPACE::CONSTANT, of type std::string_view. Run with cmake -P.
file(READ ${INPUT} content)
# A raw string literal needs a delimiter that the text never contains.
set(delimiter "qvxtpl")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
endif()
get_filename_component(source_name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp
"// Generated from ${source_name} at build time; edit that file instead.
#pragma once
#include <string_view>

namespace ${NAMESPACE} {
inline constexpr std::string_view ${CONSTANT} = R\"${delimiter}(${content})${delimiter}\";
}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
