// The root rule and the use rule of the storage root; see storage_root.hpp. The per-OS facts
// come from storage_root_posix.cpp / storage_root_windows.cpp.
#include "storage/storage_root.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "node_state/settings.hpp"
#include "support/host.hpp"
#include "vault/local_vault.hpp"
#include "vault/vault_identity.hpp"

namespace tunnel_client::storage_roots {

namespace fs = std::filesystem;

namespace {

// Reading a folder to judge it stops after this many entries: a storage root holds a vault
// folder and, for an old layout, a few zone folders.
constexpr std::size_t kEntriesRead = 256;
// Applies to each folder looks_like_zone reads; the count starts again in a subfolder.
constexpr std::size_t kZoneEntriesRead = 64;

// Entries that file systems and desktops put into any folder, which say nothing about what
// the folder is used for.
constexpr std::string_view kHousekeepingEntries[] = {
    "lost+found",
    ".DS_Store",
    ".Trashes",
    ".Spotlight-V100",
    ".fseventsd",
    ".TemporaryItems",
    ".DocumentRevisions-V100",
    "System Volume Information",
    "$RECYCLE.BIN",
    "desktop.ini",
    "Thumbs.db",
};

// Goes through u8string so that the result is UTF-8 on every platform, whatever the native
// encoding of paths.
std::string text_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Lexically normal, without a trailing separator (so "/a/b/" and "/a/b" compare equal).
fs::path tidy(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/a/b/" has an empty file name, so its parent "/a/b" is taken. "/" has no relative part and
    // is kept as it is.
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// Is `path` the folder `dir` or inside it? Both tidy; whole components are compared.
bool within(const fs::path& path, const fs::path& dir) {
    // An empty folder would match at once in the comparison below and seem to contain every path.
    if (dir.empty()) {
        return false;
    }
    // `path` is inside when all components of `dir` were matched. "/a/bc" is therefore not within
    // "/a/b", which a comparison of text prefixes would accept.
    auto [dir_end, path_it] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return dir_end == dir.end();
}

bool strictly_within(const fs::path& path, const fs::path& dir) {
    return within(path, dir) && path != dir;
}

// Exact comparison, including case.
bool is_housekeeping(const std::string& name) {
    return std::find(std::begin(kHousekeepingEntries), std::end(kHousekeepingEntries), name) !=
           std::end(kHousekeepingEntries);
}

bool ends_with(const std::string& text, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap on a shorter text.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Characters (code points) of a UTF-8 name.
std::size_t character_count(const std::string& name) {
    // Skips UTF-8 continuation bytes (10xxxxxx): "é" takes two bytes but counts as one character.
    return static_cast<std::size_t>(std::count_if(name.begin(), name.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// is_directory follows links, so the second test is needed to leave out links to folders. An entry
// that cannot be examined counts as no directory.
bool is_real_directory(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error) && !entry.is_symlink(error);
}

// A zone folder of the legacy layout: it holds a fan-out folder of one or two characters
// (zone/AB/CD/id.blob), or a blob or manifest file directly or one folder down.
bool looks_like_zone(const fs::path& folder, int depth = 0) {
    std::size_t seen = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // Past the limit the search gives up and the answer is false, so a folder is taken for a
        // zone only on a sign found among its first 64 entries.
        if (++seen > kZoneEntriesRead) {
            break;
        }
        const std::string name = text_of(entry.path().filename());
        if (is_real_directory(entry)) {
            if (depth == 0 && character_count(name) <= 2) {
                return true;
            }
            // Goes down one level only: at depth 1 both folder tests are off and just the file
            // names count. An unreadable folder makes the iterator throw, which
            // refusal_of_proposed_root turns into a reason.
            if (depth == 0 && looks_like_zone(entry.path(), depth + 1)) {
                return true;
            }
        } else if (ends_with(name, ".blob") || ends_with(name, ".manifest.json")) {
            return true;
        }
    }
    return false;
}

// Different names can resolve to the same folder through links; each result is kept once, in the
// order of first appearance.
std::vector<fs::path> resolved_all(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    for (const fs::path& path : paths) {
        const fs::path resolved = resolve(path);
        if (std::find(out.begin(), out.end(), resolved) == out.end()) {
            out.push_back(resolved);
        }
    }
    return out;
}

// The system's folders, resolved once: they do not move while the node runs.
const SystemFolders& resolved_system_folders() {
    // A function-local static: the first call does the work, and concurrent first calls wait for
    // it.
    static const SystemFolders folders = [] {
        const SystemFolders named = system_folders();
        return SystemFolders{resolved_all(named.trees), resolved_all(named.folders),
                             resolved_all(named.data_areas)};
    }();
    return folders;
}

// Decodes the octal escapes ("\040" for a space) of fstab and mountinfo fields.
std::string decode_octal_escapes(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs three digits after the backslash; a shorter sequence is copied unchanged. For
        // "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            // Skips the three digits; the loop's own step then passes the backslash.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Splits at any run of blanks or tabs, so no field is ever empty and a blank line gives no fields.
std::vector<std::string> fields_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string field; in >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// The memory of roots that held the vault in this run, by configured path.
class HeldVaults {
  public:
    // The key is the configured path, not the resolved one: resolution depends on the disk being
    // there, and a key that changed with the disk could not recall the vault after the disk
    // vanished.
    void note(const fs::path& configured) {
        std::lock_guard<std::mutex> guard(lock_);
        roots_.insert(tidy(configured));
    }
    bool held(const fs::path& configured) const {
        std::lock_guard<std::mutex> guard(lock_);
        return roots_.count(tidy(configured)) != 0;
    }

  private:
    // Mutable so that the const query can lock it too.
    mutable std::mutex lock_;
    std::set<fs::path> roots_;
};

// One memory for the whole process; it starts empty at each run.
HeldVaults& held_vaults() {
    static HeldVaults vaults;
    return vaults;
}

// The reason is placed in brackets inside a French sentence, which is why the reasons in this file
// start in lower case and have no full stop.
std::string refused_text(const fs::path& root, const std::string& reason) {
    return fmt::format("Répertoire de stockage refusé : {} ({}).", text_of(root), reason);
}

// The identity part of the use rule, for a root whose vault folder is there. The vault of a
// root the record names must carry the recorded id; any other vault is the record's from now
// on (given an id first when an older version made it).
void check_vault_identity(const fs::path& configured, const fs::path& root,
                          const std::optional<VaultLocation>& recorded, bool recorded_here,
                          VaultLocationBook& book) {
    const fs::path vault_dir = root / vault::VAULT_DIRNAME;
    const std::optional<std::string> found = vault::read_vault_id(vault_dir);
    if (recorded_here) {
        if (found == recorded->vault_id) {
            book.record(*recorded);  // writes the file only when it does not hold it yet
            return;
        }
        throw StorageRootUnavailable(
            root, false,
            fmt::format("Répertoire de stockage introuvable : {}. Le coffre qui s'y trouve n'est "
                        "pas celui du nœud (identifiant {} au lieu de {}) : le disque qui porte "
                        "son coffre semble absent, un autre est à sa place. Rien n'y est écrit ; "
                        "le travail reprendra dès le retour de son coffre.",
                        text_of(root), found ? *found : std::string("absent"), recorded->vault_id));
    }
    const std::string id = found ? *found : vault::ensure_vault_id(vault_dir);
    book.record(VaultLocation{tidy(configured), id});
}

}  // namespace

RootContext current_context() {
    RootContext context;
    context.install_dir = resolve(BASE_DIR());
    for (const std::string& home : {support::host::home_directory(), account_home_directory()}) {
        if (!home.empty()) {
            const fs::path resolved = resolve(fs::path(std::u8string(home.begin(), home.end())));
            if (std::find(context.home_dirs.begin(), context.home_dirs.end(), resolved) ==
                context.home_dirs.end()) {
                context.home_dirs.push_back(resolved);
            }
        }
    }
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (!error) {
        context.temp_dir = resolve(temp);
    }
    context.system = resolved_system_folders();
    context.node_user = node_user();
    context.vault_locations = &node_vault_locations();
    return context;
}

// Works on the text alone and follows no links; resolve does that later. An empty setting means
// "./stockage", and relative paths start from the working directory.
fs::path configured_root(const std::string& configured_text, const std::string& home) {
    std::string text = configured_text.empty() ? std::string("./stockage") : configured_text;
    // Only "~" alone or before a separator stands for the home: with home "/home/n", "~/data"
    // becomes "/home/n/data", while "~bob/data" stays an ordinary relative path.
    const bool home_relative =
        text[0] == '~' && (text.size() == 1 || text[1] == '/' ||
                           (fs::path::preferred_separator == '\\' && text[1] == '\\'));
    if (home_relative && !home.empty()) {
        text = home + text.substr(1);
    }
    return tidy(fs::absolute(fs::path(std::u8string(text.begin(), text.end()))));
}

// Follows links in the part that exists and appends the rest as written, so a folder yet to be
// created can be resolved too. If /data links to /mnt/d, "/data/new" gives "/mnt/d/new". On an
// error the plain absolute path is used.
fs::path resolve(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path), error);
    if (error) {
        resolved = fs::absolute(path);
    }
    return tidy(resolved);
}

// Judges the place only, by comparing paths and without touching the disk. The root must come from
// resolve, or a link could hide where it really lies. Returns the reason for refusing, or nullopt.
std::optional<std::string> location_refusal(const fs::path& resolved, const RootContext& context) {
    const fs::path root = tidy(resolved);
    if (!root.has_relative_path()) {
        return std::string("c'est la racine d'un système de fichiers");
    }

    const fs::path install = tidy(context.install_dir);
    const bool is_default_root =
        !install.empty() && root == install / std::string(DEFAULT_ROOT_NAME);
    // With the node in /opt/node, this refuses /opt/node itself, /opt above it and /opt/node/other
    // inside it; only the default folder directly below the install folder passes.
    if (!install.empty() && !is_default_root) {
        if (root == install) {
            return std::string("c'est le dossier d'installation du nœud");
        }
        if (strictly_within(install, root)) {
            return fmt::format("il contient le dossier d'installation du nœud ({})",
                               text_of(install));
        }
        if (strictly_within(root, install)) {
            return fmt::format(
                "il se trouve dans le dossier d'installation du nœud ({}), où seul son dossier "
                "« {} » peut servir",
                text_of(install), DEFAULT_ROOT_NAME);
        }
    }

    // Only the home itself and the folders above it are refused; a folder inside the home is a
    // normal choice.
    for (const fs::path& home_dir : context.home_dirs) {
        const fs::path home = tidy(home_dir);
        if (root == home) {
            return std::string("c'est le dossier personnel de l'utilisateur du nœud");
        }
        if (strictly_within(home, root)) {
            return fmt::format("il contient le dossier personnel de l'utilisateur du nœud ({})",
                               text_of(home));
        }
    }

    const fs::path temp = tidy(context.temp_dir);
    // Only the temporary folder itself is refused; folders below it pass, and are also spared by
    // the system tree test further down.
    if (!temp.empty() && root == temp) {
        return std::string("c'est le dossier temporaire du système");
    }

    // The default root is the node's own folder of its install directory, wherever that is.
    if (is_default_root) {
        // The home and temporary folder tests have already been applied, so the default root skips
        // only the system folder tests.
        return std::nullopt;
    }
    const SystemFolders& system = context.system;
    // These two lists are refused by exact match only; a folder below one of them goes on to the
    // tree test.
    for (const auto* list : {&system.folders, &system.data_areas}) {
        for (const fs::path& folder : *list) {
            if (root == tidy(folder)) {
                return fmt::format("c'est un dossier du système ({})", text_of(folder));
            }
        }
    }
    // A tree is refused with everything in it, except what lies strictly inside a data area or the
    // temporary folder. With a tree /var and a data area /var/lib, /var/lib/node passes and
    // /var/other is refused.
    for (const fs::path& tree_path : system.trees) {
        const fs::path tree = tidy(tree_path);
        if (!within(root, tree)) {
            continue;
        }
        const bool in_data_area = std::any_of(
            system.data_areas.begin(), system.data_areas.end(),
            [&root](const fs::path& area) { return strictly_within(root, tidy(area)); });
        if (in_data_area || (!temp.empty() && strictly_within(root, temp))) {
            continue;
        }
        return root == tree
                   ? fmt::format("c'est un dossier du système ({})", text_of(tree))
                   : fmt::format("il se trouve dans un dossier du système ({})", text_of(tree));
    }
    return std::nullopt;
}

// An empty folder gives true. Reading errors are thrown and left to the caller.
bool holds_only_node_data(const fs::path& folder) {
    std::size_t seen = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // The 257th entry ends the check with false: a folder too large to judge counts as
        // foreign. Housekeeping entries are counted as well.
        if (++seen > kEntriesRead) {
            return false;
        }
        const std::string name = text_of(entry.path().filename());
        if (is_housekeeping(name)) {
            continue;
        }
        // Files and links at the top level are foreign, since both the vault and the zones are
        // real folders.
        if (!is_real_directory(entry)) {
            return false;
        }
        // The vault folder is accepted by its name alone; other folders are opened and must look
        // like a zone.
        if (name == vault::VAULT_DIRNAME || looks_like_zone(entry.path())) {
            continue;
        }
        return false;
    }
    return true;
}

// The rule for a root that is being chosen. It is stricter than open_root_for_use, which does not
// examine the other contents, so files that appear later do not stop a root already in use.
std::optional<std::string> refusal_of_proposed_root(const fs::path& resolved,
                                                    const RootContext& context) {
    if (std::optional<std::string> reason = location_refusal(resolved, context)) {
        return reason;
    }
    std::error_code error;
    const fs::file_status status = fs::symlink_status(resolved, error);
    // A missing path may also be reported through the error code, and that case is accepted below
    // rather than called unreadable.
    if (error && error != std::errc::no_such_file_or_directory) {
        return fmt::format("il est illisible ({})", error.message());
    }
    // A folder to come is accepted; so is a link whose target is missing (its disk may be
    // absent): whether either can be used is decided when it is used.
    if (!fs::exists(status) || fs::is_symlink(status)) {
        return std::nullopt;
    }
    if (!fs::is_directory(status)) {
        return std::string("ce n'est pas un dossier");
    }
    // folder_facts and the directory iteration can throw, for example on missing rights; the catch
    // turns that into a reason.
    try {
        const FolderFacts facts = folder_facts(resolved);
        if (facts.owner != context.node_user) {
            return std::string("il appartient à un autre utilisateur que celui du nœud");
        }
        if (facts.writable_by_others) {
            return std::string(
                "d'autres utilisateurs que celui du nœud peuvent y écrire (droits du groupe ou "
                "des autres)");
        }
        if (!holds_only_node_data(resolved)) {
            return std::string(
                "il contient déjà des fichiers qui ne sont ni un coffre ni des blobs du nœud");
        }
    } catch (const fs::filesystem_error& failure) {
        return fmt::format("il est illisible ({})", failure.code().message());
    }
    return std::nullopt;
}

RootInUse open_root_for_use(const fs::path& configured, const RootContext& context) {
    const fs::path root = resolve(configured);
    if (std::optional<std::string> reason = location_refusal(root, context)) {
        throw StorageRootUnavailable(root, true, refused_text(root, *reason));
    }
    // Whether this root held the vault: in this run, or in an earlier one (the record).
    const std::optional<VaultLocation> recorded =
        context.vault_locations != nullptr ? context.vault_locations->recorded() : std::nullopt;
    const bool recorded_here = recorded && tidy(recorded->root) == tidy(configured);
    const bool held_vault = recorded_here || vault_was_held(configured);

    std::error_code error;
    fs::file_status status = fs::symlink_status(root, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot examine the storage root", root, error);
    }
    if (fs::is_symlink(status)) {
        // Resolution stops only at a link whose target is missing.
        throw StorageRootUnavailable(
            root, false,
            fmt::format("Répertoire de stockage introuvable : {} est un lien vers un dossier "
                        "absent, le disque qui le porte semble absent. Rien n'est créé ; le "
                        "travail reprendra dès son retour.",
                        text_of(root)));
    }
    if (!fs::exists(status)) {
        const fs::path parent = root.parent_path();
        if (!fs::exists(fs::status(parent, error))) {
            throw StorageRootUnavailable(
                root, false,
                fmt::format("Répertoire de stockage introuvable : {}. Son dossier parent {} "
                            "n'existe pas non plus : le disque qui le porte semble absent. Rien "
                            "n'est créé ; le travail reprendra dès son retour.",
                            text_of(root), text_of(parent)));
        }
        if (held_vault) {
            throw StorageRootUnavailable(
                root, false,
                fmt::format("Répertoire de stockage introuvable : {}. Il contenait le coffre du "
                            "nœud : le disque qui le porte semble absent. Rien n'est recréé ; le "
                            "travail reprendra dès son retour.",
                            text_of(root)));
        }
        if (const auto mount_point =
                unmounted_mount_point_above(root, listed_mount_points(), current_mount_points())) {
            throw StorageRootUnavailable(
                root, false,
                fmt::format("Répertoire de stockage introuvable : {} se trouve sous le point de "
                            "montage {}, qui n'est pas monté. Rien n'y est créé ; le travail "
                            "reprendra dès que le disque sera monté.",
                            text_of(root), text_of(*mount_point)));
        }
        create_one_folder(root);
        status = fs::symlink_status(root);
    }
    if (!fs::is_directory(status)) {
        throw fs::filesystem_error("cannot create directories", root,
                                   std::make_error_code(std::errc::not_a_directory));
    }

    RootInUse in_use{root, fs::exists(fs::symlink_status(root / vault::VAULT_DIRNAME, error))};
    if (!in_use.holds_vault && held_vault) {
        throw StorageRootUnavailable(
            root, false,
            fmt::format("Répertoire de stockage introuvable : {}. Coffre introuvable dans le "
                        "répertoire de stockage alors qu'il s'y trouvait : le disque qui le porte "
                        "semble absent. Rien n'est recréé ; le travail reprendra dès son retour.",
                        text_of(root)));
    }
    const FolderFacts facts = folder_facts(root);
    if (facts.owner != context.node_user) {
        throw StorageRootUnavailable(
            root, true,
            refused_text(root, "il appartient à un autre utilisateur que celui du nœud"));
    }
    if (facts.writable_by_others) {
        throw StorageRootUnavailable(
            root, true,
            refused_text(root,
                         "d'autres utilisateurs que celui du nœud peuvent y écrire (droits du "
                         "groupe ou des autres)"));
    }
    if (in_use.holds_vault) {
        if (context.vault_locations != nullptr) {
            check_vault_identity(configured, root, recorded, recorded_here,
                                 *context.vault_locations);
        }
        note_vault_held(configured);
    }
    return in_use;
}

// Complements open_root_for_use, which tests mount points only when the root is missing. Here the
// root may exist and be the bare mount point itself. A vault that is already there ends the check,
// as nothing would be created.
void check_vault_may_be_created(const fs::path& root) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(root / vault::VAULT_DIRNAME, error))) {
        return;
    }
    if (const auto mount_point =
            unmounted_mount_point_above(root, listed_mount_points(), current_mount_points())) {
        throw StorageRootUnavailable(
            root, false,
            fmt::format("Coffre non créé dans {} : ce répertoire se trouve sous le point de "
                        "montage {}, qui n'est pas monté. Le travail reprendra dès que le disque "
                        "sera monté.",
                        text_of(root), text_of(*mount_point)));
    }
}

void note_vault_held(const fs::path& configured) {
    held_vaults().note(configured);
}

// Must be given the same configured path as note_vault_held; a resolved path may differ and find
// nothing.
bool vault_was_held(const fs::path& configured) {
    return held_vaults().held(configured);
}

// Expects the text of the table, not a file name. The line "/dev/sdb1 /mnt/my\040disk ext4" gives
// "/mnt/my disk".
std::vector<fs::path> fstab_mount_points(std::string_view fstab) {
    std::vector<fs::path> points;
    std::istringstream lines{std::string(fstab)};
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = fields_of(line);
        // The size test also protects the access to the first field on blank lines.
        if (fields.size() < 2 || fields[0][0] == '#') {
            continue;
        }
        const std::string point = decode_octal_escapes(fields[1]);
        const bool swap = fields.size() > 2 && fields[2] == "swap";
        // Entries without a real mount point, such as "none", do not start with a slash and are
        // dropped here.
        if (swap || point.empty() || point[0] != '/') {
            continue;
        }
        points.push_back(tidy(fs::path(point)));
    }
    return points;
}

std::vector<fs::path> mountinfo_mount_points(std::string_view mountinfo) {
    std::vector<fs::path> points;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the fifth field.
        const std::vector<std::string> fields = fields_of(line);
        // Lines that are too short are skipped. Octal escapes are decoded as for fstab, so that
        // the points from both tables can be compared.
        if (fields.size() >= 5) {
            points.push_back(tidy(fs::path(decode_octal_escapes(fields[4]))));
        }
    }
    return points;
}

// Finds the listed mount points that hold the root but are not mounted, and returns the deepest.
// With the root /mnt/a/b/stockage, /mnt/a and /mnt/a/b listed, and only / and /mnt/a mounted, the
// result is /mnt/a/b.
std::optional<fs::path> unmounted_mount_point_above(const fs::path& root,
                                                    const std::vector<fs::path>& listed,
                                                    const std::vector<fs::path>& mounted) {
    // Without the table of what is mounted now, nothing can be told.
    if (mounted.empty()) {
        return std::nullopt;
    }
    const fs::path target = tidy(root);
    std::optional<fs::path> deepest;
    for (const fs::path& listed_point : listed) {
        const fs::path point = tidy(listed_point);
        // "/" is left out, since it contains every path. A root that is itself the mount point is
        // kept, because within accepts equal paths.
        if (!point.has_relative_path() || !within(target, point)) {
            continue;
        }
        const bool is_mounted =
            std::any_of(mounted.begin(), mounted.end(),
                        [&point](const fs::path& m) { return tidy(m) == point; });
        // All candidates contain the same target, so they are nested in one another, and the one
        // within the current best is the deeper.
        if (!is_mounted && (!deepest || within(point, *deepest))) {
            deepest = point;
        }
    }
    return deepest;
}

}  // namespace tunnel_client::storage_roots
