#include "updater/update_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime_paths.hpp"
#include "updater/update_log.hpp"

#ifdef _WIN32
#include "support/windows_acl.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace updater {

namespace fs = std::filesystem;

namespace {

struct Locations {
    std::optional<fs::path> updates_dir;  // placed, or the private folder once taken
    std::optional<fs::path> install_dir;
    std::optional<UpdateFolderSources> sources;  // read once, when first needed
    bool private_folder_taken = false;
    std::optional<std::string> fallback_notice;  // kept for a listener set afterwards
    std::function<void(const std::string&)> fallback_listener;
};

std::mutex locations_lock;

Locations& locations() {
    static Locations chosen;
    return chosen;
}

// An update folder that someone else could swap would let them choose what the helper runs.
#ifdef _WIN32
// Windows: created owner-only; an existing one must be a plain folder (no link or junction)
// that the node's account owns, and is made owner-only. A service's temporary directory
// (C:\Windows\Temp) lets every account create folders in it.
void create_private_folder(const fs::path& folder) {
    support::windows_acl::OwnerOnlySecurity security(true);
    if (::CreateDirectoryW(folder.c_str(), security.attributes())) {
        return;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
        throw fs::filesystem_error(
            "Dossier de mise à jour inaccessible", folder,
            std::error_code(static_cast<int>(error), std::system_category()));
    }
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw fs::filesystem_error("Dossier de mise à jour refusé (ce n'est pas un dossier)",
                                   folder, std::make_error_code(std::errc::not_a_directory));
    }
    if (support::windows_acl::owner_of(folder) != support::windows_acl::current_user_sid()) {
        throw fs::filesystem_error(
            "Dossier de mise à jour refusé (il appartient à un autre "
            "utilisateur)",
            folder, std::make_error_code(std::errc::permission_denied));
    }
    if (!support::windows_acl::restrict_to_owner(folder, true)) {
        throw fs::filesystem_error("Dossier de mise à jour non protégeable", folder,
                                   std::make_error_code(std::errc::permission_denied));
    }
}
#else
// Why a folder cannot serve as an update folder, as the error that refuses it.
struct FolderRefusal {
    std::string text;
    std::error_code code;

    [[noreturn]] void raise(const fs::path& folder) const {
        throw fs::filesystem_error(text, folder, code);
    }
};

// The refusal of an entry whose lstat is `info`, or nothing when it is a real folder of this
// user (its mode is put right when it is used).
std::optional<FolderRefusal> refusal_of_entry(const struct stat& info) {
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        return FolderRefusal{"Dossier de mise à jour refusé (ce n'est pas un dossier)",
                             std::make_error_code(std::errc::not_a_directory)};
    }
    if (info.st_uid != ::geteuid()) {
        return FolderRefusal{"Dossier de mise à jour refusé (il appartient à un autre utilisateur)",
                             std::make_error_code(std::errc::permission_denied)};
    }
    return std::nullopt;
}

// What stands in the way of using `folder`, looking only (a missing folder stands in no way:
// it will be created).
std::optional<FolderRefusal> refusal_of_existing_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return FolderRefusal{"Dossier de mise à jour inaccessible",
                             std::error_code(errno, std::generic_category())};
    }
    return refusal_of_entry(info);
}

// Another account could swap the private folder if it could rename entries in a folder above
// it: so each folder above it that exists (links resolved) must belong to this user or to root
// and be writable by no one else, unless it is sticky (where only an entry's owner renames it,
// as in the temporary directory).
std::optional<FolderRefusal> refusal_of_folders_above(const fs::path& folder) {
    const FolderRefusal shared{
        "Dossier de mise à jour refusé (un dossier au-dessus de lui est modifiable par un autre "
        "utilisateur)",
        std::make_error_code(std::errc::permission_denied)};
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(folder.parent_path(), error);
    if (error) {
        return FolderRefusal{"Dossier de mise à jour inaccessible", error};
    }
    for (fs::path above = resolved;; above = above.parent_path()) {
        struct stat info {};
        if (::lstat(above.c_str(), &info) == 0) {
            const bool others_may_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            if ((info.st_uid != ::geteuid() && info.st_uid != 0) ||
                (others_may_write && (info.st_mode & S_ISVTX) == 0)) {
                return shared;
            }
        } else if (errno != ENOENT) {
            return FolderRefusal{"Dossier de mise à jour inaccessible",
                                 std::error_code(errno, std::generic_category())};
        }
        if (above == above.parent_path()) {
            return std::nullopt;
        }
    }
}

void check_private_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throw fs::filesystem_error("Dossier de mise à jour inaccessible", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    if (const std::optional<FolderRefusal> refusal = refusal_of_entry(info)) {
        refusal->raise(folder);
    }
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throw fs::filesystem_error("Dossier de mise à jour non protégeable", folder,
                                   std::error_code(errno, std::generic_category()));
    }
}

#endif

// True when `path` is `base` itself or lies below it, compared part by part.
bool is_at_or_below(const fs::path& path, const fs::path& base) {
    auto base_part = base.begin();
    auto path_part = path.begin();
    for (; base_part != base.end(); ++base_part, ++path_part) {
        if (path_part == path.end() || *path_part != *base_part) {
            return false;
        }
    }
    return true;
}

// `folder` (whose parent exists) created when missing, then checked and made owner-only.
void make_private_folder(const fs::path& folder) {
#ifdef _WIN32
    create_private_folder(folder);
#else
    fs::create_directory(folder);
    check_private_folder(folder);
#endif
}

// The first entry of a service manager's directory list ("/var/lib/a:/var/lib/b"), when it is
// an absolute path; empty otherwise.
fs::path first_service_directory(std::string_view listed) {
    const std::string_view first = listed.substr(0, listed.find(':'));
    fs::path folder{std::string(first)};
    return folder.is_absolute() ? folder : fs::path();
}

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::optional<fs::path> service_updates_dir(const UpdateFolderSources& sources) {
    for (const std::string& listed : {sources.state_directory, sources.runtime_directory}) {
        const fs::path service_folder = first_service_directory(listed);
        if (!service_folder.empty()) {
            return service_folder / "quarvix-updater";
        }
    }
    return std::nullopt;
}

// The switch to the private folder, in the update journal and to the node's listener.
void tell_fallback(const std::string& notice,
                   const std::function<void(const std::string&)>& listener) {
    _append_log(notice, "WARNING", "UPDATE");
    if (listener) {
        listener(notice);
    }
}

}  // namespace

fs::path _default_updates_dir(const UpdateFolderSources& sources) {
    if (auto service_folder = service_updates_dir(sources)) {
        return *service_folder;
    }
    if (sources.user_id.empty()) {
        return sources.temp_dir / "quarvix-updater";
    }
    return sources.temp_dir / ("quarvix-updater-" + sources.user_id);
}

std::optional<fs::path> _private_updates_dir(const UpdateFolderSources& sources) {
    // Windows's per-user temporary directory and a service's own directories are private.
    if (sources.user_id.empty() || service_updates_dir(sources)) {
        return std::nullopt;
    }
    for (const auto& [base, below] : {std::pair{sources.xdg_state_home, fs::path()},
                                      std::pair{sources.home, fs::path(".local") / "state"}}) {
        const fs::path folder{base};
        if (!base.empty() && folder.is_absolute()) {
            return folder / below / "quarvix-updater";
        }
    }
    return std::nullopt;
}

UpdateFolderSources _current_update_folder_sources() {
    UpdateFolderSources sources;
    sources.state_directory = environment_value("STATE_DIRECTORY");
    sources.runtime_directory = environment_value("RUNTIME_DIRECTORY");
    sources.temp_dir = fs::temp_directory_path();
#ifndef _WIN32
    sources.user_id = std::to_string(::geteuid());
    sources.xdg_state_home = environment_value("XDG_STATE_HOME");
    sources.home = environment_value("HOME");
#endif
    return sources;
}

UpdateFolderChoice _choose_updates_dir(const UpdateFolderSources& sources) {
    const fs::path usual = _default_updates_dir(sources);
    const std::optional<fs::path> private_folder = _private_updates_dir(sources);
#ifdef _WIN32
    (void)private_folder;
    return {usual, std::nullopt};
#else
    if (!private_folder) {
        return {usual, std::nullopt};
    }
    const std::optional<FolderRefusal> refusal = refusal_of_existing_folder(usual);
    if (!refusal || refusal_of_existing_folder(*private_folder) ||
        refusal_of_folders_above(*private_folder)) {
        // Either the usual folder is fine, or the private one is no better: the usual one's
        // refusal is then what the update reports.
        return {usual, std::nullopt};
    }
    return {*private_folder, refusal->text + " : " + usual.string() +
                                 ". Les mises à jour passent par le dossier privé " +
                                 private_folder->string() + "."};
#endif
}

void on_update_folder_fallback(std::function<void(const std::string& message)> listener) {
    std::optional<std::string> notice;
    {
        std::lock_guard<std::mutex> guard(locations_lock);
        locations().fallback_listener = listener;
        notice = locations().fallback_notice;
    }
    if (notice && listener) {
        listener(*notice);
    }
}

fs::path UPDATES_DIR() {
    std::string notice;
    std::function<void(const std::string&)> listener;
    fs::path folder;
    {
        std::lock_guard<std::mutex> guard(locations_lock);
        Locations& chosen = locations();
        if (chosen.updates_dir) {
            return *chosen.updates_dir;
        }
        if (!chosen.sources) {
            chosen.sources = _current_update_folder_sources();
        }
        // Looked at on every call until the private folder is taken: the shared name can be
        // taken by another account at any time, the temporary directory emptied at boot.
        UpdateFolderChoice choice = _choose_updates_dir(*chosen.sources);
        if (!choice.fallback_notice) {
            return choice.folder;
        }
        chosen.updates_dir = choice.folder;
        chosen.private_folder_taken = true;
        chosen.fallback_notice = choice.fallback_notice;
        notice = *choice.fallback_notice;
        listener = chosen.fallback_listener;
        folder = choice.folder;
    }
    tell_fallback(notice, listener);
    return folder;
}

fs::path DOWNLOADS_DIR() {
    return UPDATES_DIR() / "downloads";
}

fs::path BACKUPS_DIR() {
    return UPDATES_DIR() / "backups";
}

fs::path update_install_dir() {
    {
        std::lock_guard<std::mutex> guard(locations_lock);
        if (locations().install_dir) {
            return *locations().install_dir;
        }
    }
    return runtime_paths::BASE_DIR();
}

void _ensure_dir(const fs::path& path) {
    const fs::path root = UPDATES_DIR().lexically_normal();
    const fs::path target = path.lexically_normal();
    if (is_at_or_below(target, root)) {
        // Folder by folder from UPDATES_DIR down, each checked before anything is created in
        // it, so that nothing is ever created through a planted link.
        fs::create_directories(root.parent_path());
#ifndef _WIN32
        // The private folder's parents are the node's to create: they are checked once made.
        bool private_root = false;
        {
            std::lock_guard<std::mutex> guard(locations_lock);
            private_root = locations().private_folder_taken;
        }
        if (private_root) {
            if (const std::optional<FolderRefusal> refusal = refusal_of_folders_above(root)) {
                refusal->raise(root);
            }
        }
#endif
        fs::path folder = root;
        make_private_folder(folder);
        for (auto part = std::next(target.begin(), std::distance(root.begin(), root.end()));
             part != target.end(); ++part) {
            if (part->empty()) {
                continue;  // the empty last part of a path that ends with a separator
            }
            folder /= *part;
            make_private_folder(folder);
        }
        return;
    }
    fs::create_directories(path);
}

void use_update_locations(fs::path updates_dir, fs::path install_dir) {
    std::lock_guard<std::mutex> guard(locations_lock);
    Locations& chosen = locations();
    if (!updates_dir.empty()) {
        chosen.updates_dir = std::move(updates_dir);
        chosen.private_folder_taken = false;
    }
    if (!install_dir.empty()) {
        chosen.install_dir = std::move(install_dir);
    }
}

}  // namespace updater
