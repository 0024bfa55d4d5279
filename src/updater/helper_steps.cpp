/*
 * Carries an update from the unpacked package into the install directory in steps that rely on
 * their order. The payload root is located first; the backup then saves what the payload will
 * replace, and only after it may the copy write. Backup and copy list the payload through the same
 * sorting and the same exclusion test, so what is saved matches what is overwritten; a change to
 * one listing must be made to the other. Most steps report failure by throwing, but the dependency
 * step only logs its own.
 */
#include "updater/helper_steps.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "runtime_paths.hpp"
#include "support/files.hpp"
#include "updater/apply_record.hpp"
#include "updater/file_copy.hpp"
#include "updater/process.hpp"
#include "updater/update_log.hpp"
#include "updater/update_paths.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// Names the backup and the copy leave alone: the preserved ones and the apply's own folder,
// which a package must never be able to fill with a forged record.
bool is_left_alone(const std::string& name) {
    return std::find(PRESERVED_TOP_LEVEL_NAMES.begin(), PRESERVED_TOP_LEVEL_NAMES.end(), name) !=
               PRESERVED_TOP_LEVEL_NAMES.end() ||
           is_apply_folder_name(name);
}

// A folder's entries in name order: the listing order of file systems varies.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    // The empty braces become a default directory_iterator, which is the end iterator.
    std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), {});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    return entries;
}

// Names compare as the file system does: without regard to case on Windows and macOS.
bool same_file_name(const fs::path& a, std::string_view b) {
    const std::string name = a.filename().string();
#if defined(_WIN32) || defined(__APPLE__)
    // The sizes are compared first because this form of std::equal takes no end for `b` and would
    // read past it when `b` is shorter. On these systems "Quarvix-Updater" matches
    // "quarvix-updater".
    return name.size() == b.size() &&
           std::equal(name.begin(), name.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
#else
    return name == b;
#endif
}

// Looks only at the folder's direct entries and at their names, whatever their kind;
// find_folder_holding also requires a regular file that is not a link.
bool holds_marker(const fs::path& folder, const std::vector<std::string>& markers) {
    for (const fs::directory_entry& entry : sorted_entries(folder)) {
        for (const std::string& marker : markers) {
            if (same_file_name(entry.path(), marker)) {
                return true;
            }
        }
    }
    return false;
}

// Depth first, entries in name order: the folder holding the first file named `name`.
std::optional<fs::path> find_folder_holding(const fs::path& folder, const std::string& name) {
    const std::vector<fs::directory_entry> entries = sorted_entries(folder);
    // The folder's own files are all checked before any subfolder is entered, but a branch is
    // searched to its bottom before the next one: a/x/marker is found before b/marker. Links are
    // skipped, so the search cannot loop or leave the extracted tree.
    for (const fs::directory_entry& entry : entries) {
        if (!entry.is_symlink() && entry.is_regular_file() && same_file_name(entry.path(), name)) {
            return folder;
        }
    }
    for (const fs::directory_entry& entry : entries) {
        if (!entry.is_symlink() && entry.is_directory()) {
            if (std::optional<fs::path> found = find_folder_holding(entry.path(), name)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

// Fixed-width, zero-padded fields from year to second make the names sort in time order.
std::string utc_stamp() {
    return fmt::format("{:%Y%m%d%H%M%S}", fmt::gmtime(std::time(nullptr)));
}

}  // namespace

void _wait_for_process_exit(long long pid, int timeout_seconds) {
    if (pid <= 0) {
        return;
    }
    // The steady clock keeps the limit right when the system time is changed during the wait. As
    // each pause lasts a full second, the error can come about a second after the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!process_exists(pid)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    throw std::runtime_error(
        fmt::format("Le processus parent {} ne s'est pas arrêté dans le délai imparti.", pid));
}

fs::path _locate_payload_root(const fs::path& extraction_root) {
    const std::vector<std::string> markers = {runtime_paths::app_executable_name(),
                                              runtime_paths::updater_executable_name()};
    if (holds_marker(extraction_root, markers)) {
        return extraction_root;
    }
    // The whole tree is searched for the first name before the second is tried, so a deeply nested
    // node executable wins over an updater executable nearer the root.
    for (const std::string& marker : markers) {
        if (std::optional<fs::path> found = find_folder_holding(extraction_root, marker)) {
            return *found;
        }
    }
    throw std::runtime_error(std::string(NO_PAYLOAD_MESSAGE));
}

// Must run before the copy: afterwards each listed name would exist and `existed_before` would be
// true for entries the update brought. symlink_status looks at the link itself, so a dangling link
// counts as an installed entry.
std::vector<TouchedEntry> _payload_entries(const fs::path& install_dir,
                                           const fs::path& payload_root) {
    std::vector<TouchedEntry> entries;
    for (const fs::directory_entry& entry : sorted_entries(payload_root)) {
        const std::string name = entry.path().filename().string();
        if (!is_left_alone(name)) {
            entries.push_back(
                TouchedEntry{name, fs::exists(fs::symlink_status(install_dir / name))});
        }
    }
    return entries;
}

fs::path _backup_current_files(const fs::path& install_dir, const fs::path& payload_root) {
    const fs::path folder = apply_folder(install_dir);
    // create_directory returns false when the folder already exists. This check stays outside the
    // try block, because the handler below deletes the folder, and an earlier apply's folder may
    // hold the only copy of the files it replaced.
    if (!fs::create_directory(folder)) {
        throw std::runtime_error(fmt::format(
            "Une mise à jour précédente n'est pas terminée: son dossier {} est encore là.",
            folder.string()));
    }
    try {
        // Access is restricted before any installed file is copied in, and the install directory
        // is flushed so that the new folder's own entry reaches the disk.
        support::files::secure_dir(folder);
        support::files::sync_folder(install_dir);
        const fs::path rollback_copy = rollback_copy_folder(install_dir);
        create_folders_durably(rollback_copy);
        for (const TouchedEntry& entry : _payload_entries(install_dir, payload_root)) {
            const fs::path installed = install_dir / entry.name;
            const fs::file_status status = fs::symlink_status(installed);
            // An entry the update brings for the first time has nothing to save; undoing it means
            // removing it, which `existed_before` tells apart.
            if (!fs::exists(status)) {
                continue;
            }
            copy_entry(installed, rollback_copy / entry.name);
        }
        return rollback_copy;
    } catch (...) {
        // Nothing of the install was touched yet: the half-made copy is of no use.
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing here, so the caller receives
        // the error that stopped the backup.
        fs::remove_all(folder, ignored);
        throw;
    }
}

fs::path _new_backup_folder() {
    const fs::path backup_dir = BACKUPS_DIR() / utc_stamp();
    _ensure_dir(backup_dir);
    return backup_dir;
}

// Call it only after _backup_current_files has returned, since files are replaced in place. When
// it throws, `touched` ends with the entry being written, which may be partly merged; the entries
// before it are complete and later ones are untouched.
void _copy_payload_tree(const fs::path& payload_root, const fs::path& install_dir,
                        std::vector<TouchedEntry>* touched) {
    for (const fs::directory_entry& entry : sorted_entries(payload_root)) {
        const std::string name = entry.path().filename().string();
        if (is_left_alone(name)) {
            continue;
        }
        const fs::path installed = install_dir / name;
        if (touched != nullptr) {
            // Both the push and the existence test come before the write: after it, the test would
            // find the new entry and report it as an old one.
            touched->push_back(TouchedEntry{name, fs::exists(fs::symlink_status(installed))});
        }
        if (entry.is_directory()) {
            copy_tree_merging(entry.path(), installed);
        } else {
            copy_file_with_metadata(entry.path(), installed);
        }
    }
}

void _install_dependencies_if_needed(const std::optional<fs::path>& python_executable,
                                     const fs::path& install_dir, std::chrono::seconds limit) {
    std::error_code error;
    // With the error_code form, a requirements.txt that cannot be examined counts as absent and
    // the step is skipped.
    if (!python_executable || python_executable->empty() ||
        !fs::exists(install_dir / "requirements.txt", error)) {
        return;
    }
    try {
        // The bare file name works because the command runs in the install directory. A false
        // result means the limit passed; that and an exception both end as a warning, so the
        // caller goes on either way.
        const bool finished = run_with_time_limit(
            {python_executable->string(), "-m", "pip", "install", "-r", "requirements.txt"},
            install_dir, limit);
        if (!finished) {
            _append_log(fmt::format("Installation automatique des dépendances ignorée: délai de "
                                    "{} s dépassé.",
                                    limit.count()),
                        "WARNING", "UPDATE");
        }
    } catch (const std::exception& failure) {
        _append_log(
            fmt::format("Installation automatique des dépendances ignorée: {}", failure.what()),
            "WARNING", "UPDATE");
    }
}

std::vector<std::string> _restart_command(const std::optional<fs::path>& python_executable,
                                          const std::optional<fs::path>& restart_script,
                                          const std::optional<fs::path>& restart_executable) {
    // An option that is present but holds an empty path counts as not given.
    const auto given = [](const std::optional<fs::path>& value) {
        return value && !value->empty();
    };
    // The executable wins even when an interpreter and a script are given too. Without it both of
    // those are needed: an interpreter alone falls through to the error.
    if (given(restart_executable)) {
        return {restart_executable->string()};
    }
    if (given(python_executable) && given(restart_script)) {
        return {python_executable->string(), restart_script->string()};
    }
    throw std::runtime_error(std::string(NO_RESTART_COMMAND_MESSAGE));
}

}  // namespace updater
