/*
 * Unpacks a ZIP archive below a root folder in two passes, using libzip. The first pass turns the
 * entries into a list of members and throws on a bad name, file type, count or declared size. The
 * second pass creates the folders and streams the files from that list, counting the bytes again
 * because a declared size is only the archive's claim. An error in the second pass leaves what was
 * already written in place.
 */
#include "updater/zip_extract.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace updater {

namespace fs = std::filesystem;

namespace {

// The size of the read buffer, 1 MiB (1024 * 1024): a member is streamed through it, so memory use
// does not grow with the member's size.
constexpr std::size_t kPieceBytes = 1048576;

// Unix file types as ZIP archives record them in the upper half of the external attributes.
constexpr unsigned kTypeMask = 0170000;
constexpr unsigned kRegularFile = 0100000;
constexpr unsigned kDirectory = 0040000;

// Discarding closes the archive without writing anything back, which suits one that is only read.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using OpenArchive = std::unique_ptr<zip_t, ArchiveCloser>;

struct MemberCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};
using OpenMember = std::unique_ptr<zip_file_t, MemberCloser>;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

OpenArchive open_archive(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // Copied into a string because zip_error_fini releases the storage that the message may
        // point to.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ArchiveError(fmt::format("Archive de mise à jour illisible: {}", text));
    }
    return OpenArchive(archive);
}

struct Member {
    zip_uint64_t index = 0;
    std::string name;
    fs::path relative;
    bool is_directory = false;
    unsigned recorded_mode = 0;  // Unix mode bits, 0 when the archive records none
    zip_uint64_t declared_size = 0;
};

ArchiveError too_large(const std::string& what, std::uint64_t limit) {
    return ArchiveError(fmt::format(
        "Archive de mise à jour refusée: {} dépasse la limite de {} octets.", what, limit));
}

// Returns the members in archive order, with paths relative to the root. Any failed check throws,
// so a returned list has passed them all.
std::vector<Member> checked_members(zip_t* archive, const ExtractionLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_members) {
        throw ArchiveError(
            fmt::format("Archive de mise à jour refusée: plus de {} membres.", limits.max_members));
    }
    std::vector<Member> members;
    std::uint64_t declared_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        Member member;
        member.index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(archive, member.index, ZIP_FL_ENC_GUESS);
        if (name == nullptr) {
            throw ArchiveError(
                fmt::format("Archive de mise à jour illisible: {}", zip_strerror(archive)));
        }
        member.name = name;
        std::optional<fs::path> relative = _safe_member_path(member.name);
        if (!relative) {
            throw ArchiveError(
                fmt::format("Archive de mise à jour refusée: le membre « {} » sortirait du dossier "
                            "d'extraction.",
                            member.name));
        }
        member.relative = *relative;
        // Taken from the raw name, since the checked path has lost its trailing separator: "a/b/"
        // gives the path a/b and a directory.
        member.is_directory = !member.name.empty() && is_separator(member.name.back());

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // The upper half holds a Unix mode only when the entry was made on Unix. Otherwise
        // recorded_mode stays 0 and the default file permissions apply.
        if (zip_file_get_external_attributes(archive, member.index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // For example, 0100755 is a regular file with mode 0755, while 0120777 has type
            // 0120000, a symbolic link, and is refused. Type 0 means that none was recorded and is
            // accepted.
            const unsigned mode = attributes >> 16;
            const unsigned type = mode & kTypeMask;
            if (type != 0 && type != kRegularFile && type != kDirectory) {
                throw ArchiveError(fmt::format(
                    "Archive de mise à jour refusée: le membre « {} » est un lien symbolique ou "
                    "un fichier spécial.",
                    member.name));
            }
            member.is_directory = member.is_directory || type == kDirectory;
            member.recorded_mode = mode & 07777;
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        // A size that libzip does not report as valid is refused, because the limits below and the
        // count in write_member depend on it.
        if (zip_stat_index(archive, member.index, 0, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0) {
            throw ArchiveError(
                fmt::format("Archive de mise à jour illisible: {}", zip_strerror(archive)));
        }
        member.declared_size = stat.size;
        if (member.declared_size > limits.max_member_bytes) {
            throw too_large(fmt::format("le membre « {} »", member.name), limits.max_member_bytes);
        }
        declared_total += member.declared_size;  // each term is bounded: no overflow
        if (declared_total > limits.max_total_bytes) {
            throw too_large("le contenu décompressé", limits.max_total_bytes);
        }
        // A name such as "." reduces to an empty path, which would make the root itself the file
        // to write. For a directory, as in "./", that is harmless.
        if (member.relative.empty() && !member.is_directory) {
            throw ArchiveError(fmt::format(
                "Archive de mise à jour refusée: le membre « {} » n'a pas de nom de fichier.",
                member.name));
        }
        members.push_back(std::move(member));
    }
    return members;
}

// `written_total` counts the bytes inflated by every member so far.
void write_member(zip_t* archive, const Member& member, const fs::path& target,
                  const ExtractionLimits& limits, std::uint64_t& written_total) {
    OpenMember source(zip_fopen_index(archive, member.index, 0));
    if (!source) {
        throw ArchiveError(fmt::format("Archive de mise à jour illisible ({}): {}", member.name,
                                       zip_strerror(archive)));
    }
    // An archive may list "a/b.txt" without an entry for "a", so the parent is created here.
    fs::create_directories(target.parent_path());
    std::ofstream output(target, std::ios::binary | std::ios::trunc);
    if (!output) {
        throw fs::filesystem_error("Écriture impossible", target,
                                   std::make_error_code(std::errc::io_error));
    }
    std::vector<char> piece(kPieceBytes);
    std::uint64_t written = 0;
    while (true) {
        const zip_int64_t got = zip_fread(source.get(), piece.data(), piece.size());
        if (got < 0) {
            throw ArchiveError(fmt::format("Archive de mise à jour illisible ({}): {}", member.name,
                                           zip_file_strerror(source.get())));
        }
        if (got == 0) {
            break;
        }
        written += static_cast<std::uint64_t>(got);
        written_total += static_cast<std::uint64_t>(got);
        // Checked before the piece is written, so excess bytes never reach the disk. With 10 bytes
        // declared, a read that brings the count to 11 throws, and the message gives the smaller
        // of the two bounds.
        if (written > member.declared_size || written > limits.max_member_bytes) {
            throw too_large(fmt::format("le membre « {} »", member.name),
                            std::min(member.declared_size, limits.max_member_bytes));
        }
        if (written_total > limits.max_total_bytes) {
            throw too_large("le contenu décompressé", limits.max_total_bytes);
        }
        output.write(piece.data(), static_cast<std::streamsize>(got));
        if (!output) {
            throw fs::filesystem_error("Écriture impossible", target,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    // Closing flushes the stream's buffer. Done explicitly, a last write that fails, on a full
    // disk for instance, is seen here; the destructor would hide it.
    output.close();
    if (!output) {
        throw fs::filesystem_error("Écriture impossible", target,
                                   std::make_error_code(std::errc::io_error));
    }
    // Set once the content is complete, and replacing the mode outright so that the result does
    // not depend on the umask.
    fs::permissions(target, _member_permissions(member.recorded_mode, false),
                    fs::perm_options::replace);
}

}  // namespace

// Turns a member name into a relative path. No value means the name is refused, while an empty
// path means it names the root itself. Both separators count on every platform: "a\b//./c" gives
// a/b/c.
std::optional<fs::path> _safe_member_path(std::string_view name) {
    if (name.empty()) {
        return fs::path();
    }
    // Absolute forms: "/x", "\x", "//server/share", "C:..." (any ":" is refused below).
    if (is_separator(name.front())) {
        return std::nullopt;
    }
    fs::path relative;
    std::size_t start = 0;
    // The bound includes name.size(), so a trailing separator yields one last empty part, which is
    // skipped. "a/b/" gives "a", "b" and "", then start becomes 5 and the loop ends.
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) {
            ++end;
        }
        const std::string_view part = name.substr(start, end - start);
        // Refused wherever it stands, even in "a/../b", which would stay inside the root. Only a
        // whole part counts: "..x" is an ordinary name.
        if (part == "..") {
            return std::nullopt;
        }
        for (char c : part) {
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // there and be taken for control characters.
            if (c == ':' || static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
        }
        if (!part.empty() && part != ".") {
            relative /= std::string(part);
        }
        start = end + 1;
    }
    return relative;
}

// Directories get 0755 whatever was recorded, so the owner can still create members inside them.
// For files, 0777 becomes 0755, 0666 becomes 0644 and 0111 becomes 0511; set-user-id, set-group-id
// and sticky bits are dropped.
fs::perms _member_permissions(unsigned recorded_mode, bool is_directory) {
    if (is_directory) {
        return static_cast<fs::perms>(0755);
    }
    // Covers both a missing record and a recorded mode that grants nobody access.
    if ((recorded_mode & 0777) == 0) {
        return static_cast<fs::perms>(0644);
    }
    // Only the owner may write, and the owner can always read what it installs.
    return static_cast<fs::perms>((recorded_mode & 0755) | 0400);
}

void extract_zip_archive(const fs::path& archive_path, const fs::path& root,
                         const ExtractionLimits& limits) {
    // Declared first so that it outlives each member opened from it in the loop below.
    OpenArchive archive = open_archive(archive_path);
    // Every name and declared size is checked before the first byte is written: a refused
    // archive writes nothing.
    const std::vector<Member> members = checked_members(archive.get(), limits);
    // Shared by all the write_member calls, so the total limit applies to the whole archive and
    // not to each file.
    std::uint64_t written_total = 0;
    fs::create_directories(root);
    for (const Member& member : members) {
        const fs::path target = root / member.relative;
        if (member.is_directory) {
            fs::create_directories(target);
            fs::permissions(target, _member_permissions(member.recorded_mode, true),
                            fs::perm_options::replace);
            continue;
        }
        write_member(archive.get(), member, target, limits, written_total);
    }
}

}  // namespace updater
