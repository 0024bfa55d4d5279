// ZIP member names and real extractions from arbitrary bytes.
//
// Names (first byte even, the rest is the name): a name is refused exactly when it starts with a
// separator ("/" or "\"), has a ".." part, holds a ":" (drive letters, streams) or a control
// character; an accepted name is its non-empty, non-"." parts in order, and once joined to an
// extraction root it stays inside that root, component by component, with no part that Windows
// would read as a separator, a drive or a parent.
//
// Archives (first byte odd, then members one a line, each a kind letter and a name): the archive
// is built with libzip and extracted into a scratch folder. Nothing is ever written beside the
// extraction root; a refused archive leaves no root at all; what is written holds no link and no
// file with set-id, sticky or group/other write bits.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "updater/zip_extract.hpp"

namespace {

namespace fs = std::filesystem;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The parts of a name between separators, empty ones included.
std::vector<std::string_view> parts_of(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool must_be_refused(std::string_view name) {
    if (!name.empty() && is_separator(name.front())) {
        return true;  // "/x", "\x", "\\server\share"
    }
    for (char c : name) {
        if (c == ':' || static_cast<unsigned char>(c) < 0x20) {
            return true;  // "C:x", "file:stream", and no control character in a file name
        }
    }
    for (std::string_view part : parts_of(name)) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

// True when `path`, joined to `root` and normalised, still lies under `root`, comparing whole
// components (so "/r/extract-x" does not count as inside "/r/extract").
bool stays_inside(const fs::path& root, const fs::path& path) {
    const fs::path base = root.lexically_normal();
    const fs::path joined = (root / path).lexically_normal();
    auto inner = joined.begin();
    for (auto outer = base.begin(); outer != base.end(); ++outer, ++inner) {
        if (outer->empty()) {
            continue;  // the trailing empty part of a root that ends with a separator
        }
        if (inner == joined.end() || *inner != *outer) {
            return false;
        }
    }
    return true;
}

void check_name(std::string_view name) {
    const std::optional<fs::path> relative = updater::_safe_member_path(name);
    if (relative.has_value() == must_be_refused(name)) {
        std::abort();
    }
    if (!relative) {
        return;
    }
    if (relative->has_root_name() || relative->has_root_directory()) {
        std::abort();
    }
    std::vector<std::string> expected;
    for (std::string_view part : parts_of(name)) {
        if (!part.empty() && part != ".") {
            expected.emplace_back(part);
        }
    }
    std::size_t index = 0;
    for (const fs::path& component : *relative) {
        const std::string text = component.string();
        if (index >= expected.size() || text != expected[index++]) {
            std::abort();
        }
        // No part that another system would read as a separator, a drive or a parent.
        if (text.empty() || text == "." || text == ".." ||
            text.find_first_of("/\\:") != std::string::npos) {
            std::abort();
        }
    }
    if (index != expected.size()) {
        std::abort();
    }
    for (const char* root :
         {"/srv/quarvix/update/extract", "/srv/quarvix/update/extract/", "update/extract"}) {
        if (!stays_inside(root, *relative)) {
            std::abort();
        }
    }
}

// --- Archives ---

struct Member {
    char kind;
    std::string name;
};

// The Unix type and permission bits recorded for a member kind; 0 records none.
unsigned recorded_mode(char kind) {
    switch (kind) {
        case 'f':
            return 0100644;
        case 'x':
            return 0100755;
        case 's':
            return 0104755;  // set-user-ID
        case 'w':
            return 0100666;  // written by anyone
        case 't':
            return 0101777;  // sticky, everything
        case 'd':
            return 0040755;
        case 'l':
            return 0120777;  // symbolic link, the content is its target
        case 'p':
            return 0010644;  // FIFO
        default:
            return 0;
    }
}

std::vector<Member> members_of(std::string_view text) {
    std::vector<Member> members;
    std::size_t start = 0;
    while (start < text.size() && members.size() < 8) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        if (!line.empty()) {
            // libzip takes names as C strings: a name ends at its first NUL.
            const std::string_view name = line.substr(1);
            members.push_back(Member{line.front(), std::string(name.substr(0, name.find('\0')))});
        }
        start = end + 1;
    }
    return members;
}

// Writes the archive; false when libzip cannot hold these members (duplicate or empty names).
bool write_archive(const fs::path& path, const std::vector<Member>& members) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        std::abort();
    }
    // libzip reads the contents when the archive is closed: they must live until then.
    std::vector<std::string> contents;
    contents.reserve(members.size());
    for (const Member& member : members) {
        const unsigned mode = recorded_mode(member.kind);
        zip_int64_t index = -1;
        if (member.kind == 'd') {
            index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            const std::string& content =
                contents.emplace_back(member.kind == 'l' ? "../../escaped" : member.name);
            zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
            index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                zip_source_free(source);
            }
        }
        if (index < 0) {
            zip_discard(archive);
            return false;
        }
        // Stored, not deflated: the fuzzer spends its time on names, not on compression.
        if (member.kind != 'd' &&
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) !=
                0) {
            std::abort();
        }
        if (mode != 0 && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index),
                                                          0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
            std::abort();
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return false;
    }
    return true;
}

// A folder of this process; in memory when the system offers one (/dev/shm), since every run
// writes and removes a whole tree and a disk would make the fuzzer wait on it.
const fs::path& scratch() {
    static const fs::path folder = [] {
        std::error_code error;
        const fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("qvix-zip-member-fuzz-" + std::to_string(::getpid()));
    }();
    return folder;
}

void check_extraction(std::string_view text) {
    const std::vector<Member> members = members_of(text);
    if (members.empty()) {
        return;
    }
    const fs::path archive = scratch() / "package.zip";
    const fs::path holder = scratch() / "work" / "holder";
    const fs::path root = holder / "root";
    fs::remove_all(scratch());
    fs::create_directories(holder);
    if (!write_archive(archive, members)) {
        fs::remove_all(scratch());
        return;
    }

    bool refused = false;
    try {
        updater::extract_zip_archive(archive, root);
    } catch (const updater::ArchiveError& error) {
        refused = std::string_view(error.what()).starts_with("Archive de mise à jour refusée");
    } catch (const fs::filesystem_error&) {
        // Members that clash ("a" a file, then "a/b"): the write fails, still inside the root.
    }

    // Nothing beside the root: the scratch folder holds the archive, the holder and the root.
    for (auto entry = fs::recursive_directory_iterator(scratch());
         entry != fs::recursive_directory_iterator(); ++entry) {
        const fs::path& path = entry->path();
        if (path == archive || path == scratch() / "work" || path == holder) {
            continue;
        }
        if (!stays_inside(root, path.lexically_relative(root))) {
            std::abort();
        }
        if (refused) {
            std::abort();  // a refused archive writes nothing at all
        }
        const fs::file_status status = entry->symlink_status();
        if (fs::is_symlink(status)) {
            std::abort();
        }
        if (fs::is_regular_file(status)) {
            const fs::perms bits = status.permissions();
            const fs::perms forbidden = fs::perms::set_uid | fs::perms::set_gid |
                                        fs::perms::sticky_bit | fs::perms::group_write |
                                        fs::perms::others_write;
            if ((bits & forbidden) != fs::perms::none ||
                (bits & fs::perms::owner_read) == fs::perms::none) {
                std::abort();
            }
        }
    }

    // Names read back as written (ASCII) decide the refusal on their own.
    bool hostile = false;
    for (const Member& member : members) {
        bool ascii = true;
        for (char c : member.name) {
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        }
        const unsigned type = recorded_mode(member.kind) & 0170000;
        hostile = hostile || (ascii && must_be_refused(member.name)) ||
                  (type != 0 && type != 0100000 && type != 0040000);
    }
    if (hostile && !refused) {
        std::abort();
    }
    fs::remove_all(scratch());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        check_name(rest);
        return 0;
    }
    for (const Member& member : members_of(rest)) {
        check_name(member.name);
    }
    check_extraction(rest);
    return 0;
}
