/*
 * Builds each replacement under a temporary name in the target's own folder and renames it into
 * place, so the rename stays within one folder. The file and link copies are the two primitives;
 * the tree merge walks a folder and hands each entry to one of them or to the folder creation, and
 * copy_entry chooses among the three by the entry's own kind. A merge is not one atomic step: when
 * it throws midway, the entries already renamed stay, and undoing them is left to the caller.
 */
#include "updater/file_copy.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "support/crypto.hpp"
#include "support/files.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Bytes of randomness in a temporary link's name, as in the temporary files' names.
constexpr std::size_t kRandomNameBytes = 16;

// A bare name such as "a.txt" has an empty parent path, which names no folder that could be opened
// or flushed; "." stands in for it.
fs::path folder_of(const fs::path& target) {
    return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

}  // namespace

void copy_file_with_metadata(const fs::path& source, const fs::path& target) {
    support::files::InputFile input(source);
    const std::uintmax_t size = fs::file_size(source);
    support::files::ExclusiveFile copy = support::files::ExclusiveFile::create(
        folder_of(target), COPY_TEMPORARY_PREFIX, COPY_TEMPORARY_SUFFIX);
    support::files::TempFileGuard guard(copy.path());
    copy.copy_from(input, size);
    copy.sync();
    copy.close();
    // Mode and time are set while the file still has its temporary name, so the target never shows
    // up with the wrong ones. The time comes after the last write, which would otherwise change
    // it.
    fs::permissions(copy.path(), fs::status(source).permissions() & fs::perms::mask,
                    fs::perm_options::replace);
    fs::last_write_time(copy.path(), fs::last_write_time(source));
    // Flushes the copy again (its mode and time with it), renames it over the target and
    // flushes the folder.
    support::files::atomic_replace(copy.path(), target);
    guard.release();
}

void copy_link(const fs::path& source, const fs::path& target) {
    const fs::path temporary = folder_of(target) / (std::string(COPY_TEMPORARY_PREFIX) +
                                                    support::crypto::random_hex(kRandomNameBytes) +
                                                    std::string(COPY_TEMPORARY_SUFFIX));
    fs::copy_symlink(source, temporary);
    // The guard starts only once the link exists: copy_symlink fails on a name already taken, and
    // an entry made by someone else must not be removed.
    support::files::TempFileGuard guard(temporary);
    fs::rename(temporary, target);
    guard.release();
    support::files::sync_folder(folder_of(target));
}

void create_folders_durably(const fs::path& folder) {
    std::vector<fs::path> missing;
    // Walks up to the first existing ancestor, then creates downwards. With only /a present,
    // /a/b/c collects c then b, and the reversed loop makes b before c. symlink_status makes a
    // dangling link count as existing, so the walk stops there.
    for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at));
         at = at.parent_path()) {
        missing.push_back(at);
        // A root is its own parent; without this break the loop would not end.
        if (at == at.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::create_directory(*it);
        support::files::sync_folder(folder_of(*it));
    }
    // This test follows links: a link to a folder is accepted, while a file or a dangling link
    // raises.
    if (!fs::is_directory(folder)) {
        throw fs::filesystem_error("not a folder", folder,
                                   std::make_error_code(std::errc::not_a_directory));
    }
}

void copy_tree_merging(const fs::path& source, const fs::path& target) {
    create_folders_durably(target);
    for (auto it = fs::recursive_directory_iterator(source);
         it != fs::recursive_directory_iterator(); ++it) {
        // For source /p/lib, the entry /p/lib/x/y gives x/y. The iterator yields a folder before
        // its content, so the destination folder exists by the time its files arrive.
        const fs::path relative = it->path().lexically_relative(source);
        const fs::path destination = target / relative;
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            copy_link(it->path(), destination);
        } else if (fs::is_directory(status)) {
            create_folders_durably(destination);
        } else if (fs::is_regular_file(status)) {
            copy_file_with_metadata(it->path(), destination);
        }
        // Other kinds (sockets, pipes, devices) are not software files: they are left out.
    }
}

void copy_entry(const fs::path& source, const fs::path& target) {
    const fs::file_status status = fs::symlink_status(source);
    if (fs::is_symlink(status)) {
        copy_link(source, target);
    } else if (fs::is_directory(status)) {
        copy_tree_merging(source, target);
    } else {
        copy_file_with_metadata(source, target);
    }
}

}  // namespace updater
