// The QUARVIX_ variables the node and its helper read, found in their sources, and the ones a
// Markdown document names: in the table of one of its sections, or anywhere.
//
// A variable counts as read when its name is handed to the environment: `getenv("QUARVIX_X")`
// (`_wgetenv(L"...")` too), a call of the settings reader's lookup, `environment("QUARVIX_X")`,
// or of a reader given that lookup first, `integer_setting(environment, "QUARVIX_X", ...)`; or a
// constant holding the name handed so. A name in a message or a comment is not a read.
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace docs_check {

namespace fs = std::filesystem;

inline std::set<std::string> variables_read_in(const std::string& source) {
    std::set<std::string> names;
    const std::string name = R"((QUARVIX_[A-Z0-9_]+))";
    const std::regex direct(R"(\b(?:_?w?getenv|environment\w*)\s*\(\s*L?")" + name + "\"");
    const std::regex through_lookup(R"(\benvironment\s*,\s*L?")" + name + "\"");
    const std::regex constant(R"(\b(\w+)\s*(?:\[\s*\])?\s*=\s*L?")" + name + "\"");
    for (const std::regex* pattern : {&direct, &through_lookup}) {
        for (std::sregex_iterator it(source.begin(), source.end(), *pattern), end; it != end;
             ++it) {
            names.insert((*it)[1].str());
        }
    }
    for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it) {
        const std::string identifier = (*it)[1].str();
        const std::regex handed(R"(\b(?:_?w?getenv|environment\w*)\s*\(\s*)" + identifier +
                                R"(\s*[,)]|\benvironment\s*,\s*)" + identifier + R"(\s*[,)])");
        if (std::regex_search(source, handed)) {
            names.insert((*it)[2].str());
        }
    }
    return names;
}

// Every variable read by the C++ sources below `folder`.
inline std::set<std::string> variables_read_below(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (text.str().find("QUARVIX_") == std::string::npos) {
            continue;  // most sources name no variable: their regex passes are skipped
        }
        const std::set<std::string> found = variables_read_in(text.str());
        names.insert(found.begin(), found.end());
    }
    return names;
}

// The names in the first column of the tables of the section whose heading is `heading` (up to
// the next heading of the same or a higher level).
inline std::set<std::string> settings_in_table(const std::string& markdown,
                                               const std::string& heading) {
    std::set<std::string> names;
    const std::regex heading_line(R"(^(#{1,6})[ \t]+(.*?)[ \t]*$)");
    const std::regex name(R"(QUARVIX_[A-Z0-9_]+)");
    std::istringstream lines(markdown);
    std::string line;
    std::size_t level = 0;  // the section's level once inside it
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, heading_line)) {
            const std::size_t this_level = match[1].length();
            if (level != 0 && this_level <= level) {
                break;
            }
            if (level == 0 && match[2].str() == heading) {
                level = this_level;
            }
            continue;
        }
        if (level == 0 || line.empty() || line.front() != '|') {
            continue;
        }
        const std::size_t end_of_cell = line.find('|', 1);
        const std::string first_cell = line.substr(1, end_of_cell - 1);
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), name), end; it != end;
             ++it) {
            names.insert(it->str());
        }
    }
    return names;
}

// Every QUARVIX_ name a document mentions, build options given with -D left out.
inline std::set<std::string> variables_named_in(const std::string& markdown) {
    std::set<std::string> names;
    const std::regex name(R"((^|[^A-Za-z0-9_])(-D)?(QUARVIX_[A-Z0-9_]*[A-Z0-9]))");
    for (std::sregex_iterator it(markdown.begin(), markdown.end(), name), end; it != end; ++it) {
        if (!(*it)[2].matched) {
            names.insert((*it)[3].str());
        }
    }
    return names;
}

}  // namespace docs_check
