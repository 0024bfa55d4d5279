// What an executable asks of the system it starts on, read from its ELF file with binutils:
// the shared libraries of its dynamic section (readelf -d) and the symbol versions it needs
// (objdump -T), and the rule of the portable Linux release over them.
#pragma once

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace release_test {

struct LinkNeeds {
    std::vector<std::string> libraries;  // NEEDED entries, e.g. "libc.so.6"
    std::set<std::string> versions;      // e.g. "GLIBC_2.34", "GLIBCXX_3.4.30"
};

// The NEEDED entries of `readelf -d` text and the version names of `objdump -T` text.
inline LinkNeeds parse_link_needs(const std::string& dynamic_section,
                                  const std::string& dynamic_symbols) {
    LinkNeeds needs;
    const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(dynamic_section.begin(), dynamic_section.end(), needed), end;
         it != end; ++it) {
        needs.libraries.push_back((*it)[1].str());
    }
    // A symbol's version stands in parentheses, or bare in the version column.
    const std::regex version(R"(\b((?:GLIBC|GLIBCXX|CXXABI|GCC)_[A-Z0-9_.]+)\b)");
    for (std::sregex_iterator it(dynamic_symbols.begin(), dynamic_symbols.end(), version), end;
         it != end; ++it) {
        needs.versions.insert((*it)[1].str());
    }
    return needs;
}

// The libraries and versions the portable release must not need, one text each: any shared
// library but the C library, the maths library and the loader, any glibc version newer than
// 2.34 (or private), and any version of the C++ runtime or of libgcc, which are linked in.
inline std::vector<std::string> portability_faults(const LinkNeeds& needs) {
    static const std::set<std::string> allowed_libraries = {
        "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"};
    std::vector<std::string> faults;
    for (const auto& library : needs.libraries) {
        if (!allowed_libraries.count(library)) {
            faults.push_back("needs the shared library " + library);
        }
    }
    const std::regex glibc(R"(GLIBC_(\d+)\.(\d+)(?:\.\d+)?)");
    for (const auto& version : needs.versions) {
        std::smatch parts;
        if (std::regex_match(version, parts, glibc)) {
            const int major = std::stoi(parts[1]);
            const int minor = std::stoi(parts[2]);
            if (major > 2 || (major == 2 && minor > 34)) {
                faults.push_back("needs " + version + ", newer than GLIBC_2.34");
            }
        } else {
            faults.push_back("needs " + version);
        }
    }
    return faults;
}

// The output of `command`; empty when it cannot run.
inline std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            text.append(buffer, read);
        }
        pclose(pipe);
    }
    return text;
}

inline LinkNeeds read_link_needs(const std::filesystem::path& executable) {
    const std::string quoted = "'" + executable.string() + "'";
    return parse_link_needs(output_of("LC_ALL=C readelf -d --wide " + quoted + " 2>&1"),
                            output_of("LC_ALL=C objdump -T --wide " + quoted + " 2>&1"));
}

}  // namespace release_test
