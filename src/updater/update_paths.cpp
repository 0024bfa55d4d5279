#include "updater/update_paths.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime_paths.hpp"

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
    std::optional<fs::path> updates_dir;
    std::optional<fs::path> install_dir;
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
void check_private_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throw fs::filesystem_error("Dossier de mise à jour inaccessible", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        throw fs::filesystem_error("Dossier de mise à jour refusé (ce n'est pas un dossier)",
                                   folder, std::make_error_code(std::errc::not_a_directory));
    }
    if (info.st_uid != ::geteuid()) {
        throw fs::filesystem_error(
            "Dossier de mise à jour refusé (il appartient à un autre "
            "utilisateur)",
            folder, std::make_error_code(std::errc::permission_denied));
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

}  // namespace

fs::path _default_updates_dir(const UpdateFolderSources& sources) {
    for (const std::string& listed : {sources.state_directory, sources.runtime_directory}) {
        const fs::path service_folder = first_service_directory(listed);
        if (!service_folder.empty()) {
            return service_folder / "quarvix-updater";
        }
    }
    if (sources.user_id.empty()) {
        return sources.temp_dir / "quarvix-updater";
    }
    return sources.temp_dir / ("quarvix-updater-" + sources.user_id);
}

UpdateFolderSources _current_update_folder_sources() {
    UpdateFolderSources sources;
    sources.state_directory = environment_value("STATE_DIRECTORY");
    sources.runtime_directory = environment_value("RUNTIME_DIRECTORY");
    sources.temp_dir = fs::temp_directory_path();
#ifndef _WIN32
    sources.user_id = std::to_string(::geteuid());
#endif
    return sources;
}

fs::path UPDATES_DIR() {
    std::lock_guard<std::mutex> guard(locations_lock);
    Locations& chosen = locations();
    if (!chosen.updates_dir) {
        chosen.updates_dir = _default_updates_dir(_current_update_folder_sources());
    }
    return *chosen.updates_dir;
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
    }
    if (!install_dir.empty()) {
        chosen.install_dir = std::move(install_dir);
    }
}

}  // namespace updater
