// What a macOS executable asks of the Mac it starts on, read from its Mach-O file with Debian's
// LLVM tools (llvm-objdump, llvm-otool, llvm-nm): its architecture and file type, the libraries
// it loads, the oldest macOS it accepts, whether it carries a code signature and the symbols it
// imports; and the rule of the macOS packages over them.
#pragma once

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "release/portable_links.hpp"

namespace release_test {

struct MachOFacts {
    std::string cpu;                     // the header's cputype: "ARM64", "X86_64"
    std::string file_type;               // "EXECUTE" for a program
    std::vector<std::string> libraries;  // install names of the loaded libraries
    std::string platform;                // LC_BUILD_VERSION's platform, "macos"
    std::string minimum_os;              // its minos (or LC_VERSION_MIN_MACOSX's version)
    bool code_signature = false;         // an LC_CODE_SIGNATURE load command
    std::vector<std::string> imported;   // undefined symbols, bound at load time
};

// The facts of the four tools' outputs: `llvm-objdump --macho --private-header`,
// `llvm-otool -L`, `llvm-otool -l` and `llvm-nm -u`.
inline MachOFacts parse_macho_facts(const std::string& header, const std::string& libraries,
                                    const std::string& load_commands,
                                    const std::string& undefined) {
    MachOFacts facts;
    std::smatch found;
    const std::regex header_line(R"(MH_MAGIC(?:_64)?\s+(\S+)\s+\S+\s+\S+\s+(\S+))");
    if (std::regex_search(header, found, header_line)) {
        facts.cpu = found[1].str();
        facts.file_type = found[2].str();
    }
    std::istringstream library_lines(libraries);
    std::string line;
    const std::regex library_line(R"(^\s+(\S+) \(compatibility version)");
    while (std::getline(library_lines, line)) {
        if (std::regex_search(line, found, library_line)) {
            facts.libraries.push_back(found[1].str());
        }
    }
    std::istringstream commands(load_commands);
    std::string current;
    while (std::getline(commands, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "cmd") {
            current = value;
            facts.code_signature = facts.code_signature || value == "LC_CODE_SIGNATURE";
        } else if (current == "LC_BUILD_VERSION" && key == "platform") {
            facts.platform = value;
        } else if (current == "LC_BUILD_VERSION" && key == "minos") {
            facts.minimum_os = value;
        } else if (current == "LC_VERSION_MIN_MACOSX" && key == "version") {
            facts.platform = "macos";
            facts.minimum_os = value;
        }
    }
    std::istringstream symbols(undefined);
    while (std::getline(symbols, line)) {
        std::istringstream words(line);
        std::string symbol;
        // A bare name, or "U name" in the long form.
        if ((words >> symbol) && (symbol != "U" || (words >> symbol))) {
            facts.imported.push_back(symbol);
        }
    }
    return facts;
}

// The symbols a text-based stub of a library (.tbd) exports, for every target it lists: the
// names of its "symbols:", "weak-symbols:" and "thread-local-symbols:" lists.
inline std::set<std::string> stub_symbols(const std::string& stub) {
    std::set<std::string> symbols;
    std::size_t at = 0;
    while ((at = stub.find("symbols:", at)) != std::string::npos) {
        const std::size_t open = stub.find('[', at);
        const std::size_t close = open == std::string::npos ? open : stub.find(']', open);
        if (close == std::string::npos) {
            break;
        }
        std::string name;
        for (std::size_t i = open + 1; i <= close; ++i) {
            const char c = stub[i];
            if (c == ',' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                if (!name.empty()) {
                    symbols.insert(name);
                }
                name.clear();
            } else if (c != '\'') {
                name += c;
            }
        }
        at = close;
    }
    return symbols;
}

// "11.0" < "12.1": versions as numbers, part by part.
inline bool version_at_most(const std::string& version, int major, int minor) {
    int got_major = 0, got_minor = 0;
    char dot = 0;
    std::istringstream parts(version);
    if (!(parts >> got_major)) {
        return false;
    }
    if (parts >> dot >> got_minor && dot != '.') {
        return false;
    }
    return got_major < major || (got_major == major && got_minor <= minor);
}

// What the macOS packages' executables must not do, one text each: be of another architecture
// than `arch` ("arm64" or "x86_64") or no program, load any library but libSystem (libc++ and
// the others are linked in), require a macOS newer than 11, lack the signature Apple silicon
// demands (arm64), or import a symbol that macOS 11's libSystem (`system_symbols`) lacks.
inline std::vector<std::string> darwin_faults(const MachOFacts& facts, const std::string& arch,
                                              const std::set<std::string>& system_symbols) {
    std::vector<std::string> faults;
    const std::string wanted_cpu = arch == "arm64" ? "ARM64" : "X86_64";
    if (facts.cpu != wanted_cpu) {
        faults.push_back("is for " + (facts.cpu.empty() ? "no known machine" : facts.cpu) +
                         ", not " + wanted_cpu);
    }
    if (facts.file_type != "EXECUTE") {
        faults.push_back("is no program (" + facts.file_type + ")");
    }
    if (facts.libraries.empty()) {
        faults.push_back("loads no library at all: it would not start");
    }
    for (const auto& library : facts.libraries) {
        if (library != "/usr/lib/libSystem.B.dylib") {
            faults.push_back("loads " + library);
        }
    }
    if (facts.platform != "macos") {
        faults.push_back("is built for " + (facts.platform.empty() ? "no platform" : facts.platform) +
                         ", not macos");
    }
    if (!version_at_most(facts.minimum_os, 11, 0)) {
        faults.push_back("requires macOS " + facts.minimum_os + ", newer than 11.0");
    }
    if (arch == "arm64" && !facts.code_signature) {
        faults.push_back("carries no code signature: Apple silicon refuses to start it");
    }
    for (const auto& symbol : facts.imported) {
        if (!system_symbols.count(symbol)) {
            faults.push_back("imports " + symbol + ", which macOS 11's libSystem lacks");
        }
    }
    return faults;
}

// Debian's LLVM tool `name` (llvm-otool, llvm-objdump, llvm-nm), unversioned or of any LLVM
// release Debian ships; empty when none is installed.
inline std::filesystem::path llvm_tool(const std::string& name) {
    std::vector<std::string> candidates = {"llvm-" + name};
    for (int version = 20; version >= 13; --version) {
        candidates.push_back("llvm-" + name + "-" + std::to_string(version));
    }
    for (const auto& candidate : candidates) {
        const std::filesystem::path path = std::filesystem::path("/usr/bin") / candidate;
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    return {};
}

inline MachOFacts read_macho_facts(const std::filesystem::path& executable) {
    const std::string quoted = " '" + executable.string() + "' 2>&1";
    const std::string objdump = llvm_tool("objdump").string();
    const std::string otool = llvm_tool("otool").string();
    const std::string nm = llvm_tool("nm").string();
    return parse_macho_facts(output_of(objdump + " --macho --private-header" + quoted),
                             output_of(otool + " -L" + quoted), output_of(otool + " -l" + quoted),
                             output_of(nm + " -u" + quoted));
}

}  // namespace release_test
