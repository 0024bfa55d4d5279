// The vault's side of the index's intent log: finishing what a store or a delete left in it,
// and counting the object files that nothing names. See local_vault.hpp and sealed_index.hpp.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "vault/local_vault.hpp"

namespace vault {
namespace fs = std::filesystem;
using support::Json;

namespace {

std::atomic<ObjectLogHook> object_log_hook{nullptr};

bool lies_below(const fs::path& path, const fs::path& ancestor) {
    const fs::path relative = path.lexically_relative(ancestor);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

void set_object_log_hook(ObjectLogHook hook) {
    object_log_hook.store(hook);
}

void LocalVault::_reach(ObjectLogStep step, std::size_t count) {
    if (const ObjectLogHook hook = object_log_hook.load())
        hook(step, count);
}

std::optional<std::string> LocalVault::_unlink_logged(SealedIndex& index,
                                                      const std::vector<LoggedObject>& logged) {
    std::vector<LoggedObject> gone;
    std::optional<std::string> refusal;
    for (const LoggedObject& entry : logged) {
        bool removed = false;
        try {
            removed = _remove_object(entry.path);
        } catch (const fs::filesystem_error&) {
            throw;  // the disk's own failure: the entries stay for the next attempt
        } catch (const std::runtime_error& refused) {
            // A path that leaves the storage root names no object of this vault.
            gone.push_back(entry);
            if (!refusal)
                refusal = refused.what();
            continue;
        }
        if (removed) {
            gone.push_back(entry);
            _reach(ObjectLogStep::object_unlinked, gone.size());
        }
    }
    index.drop_logged(gone);
    return refusal;
}

void LocalVault::finish_object_log() {
    SealedIndex* index = _index(false);
    if (index == nullptr)
        return;
    const ObjectLog log = index->object_log();
    if (log.entries.empty())
        return;
    // Which objects the committed records name: none of those is removed, whatever an entry
    // says. When a record cannot be read, it might name any of them: nothing is removed.
    NamedObjects named;
    const std::size_t unreadable = index->for_each_record(
        [&](const std::string&, const Json& descriptor) { _add_named(named, descriptor); });
    if (unreadable > 0)
        return;
    named.seal();
    std::vector<LoggedObject> untouched;
    std::vector<LoggedObject> to_remove;
    for (const LoggedObject& entry : log.entries) {
        const fs::path object = _absolute_object(entry.path);
        if (named.contains(_relative_to_objects(object)))
            untouched.push_back(entry);  // a committed record names it: it stays
        else if (!lies_below(object.lexically_normal(), objects_dir_))
            untouched.push_back(entry);  // never one of the vault's objects: left alone
        else
            to_remove.push_back(entry);
    }
    index->drop_logged(untouched);
    (void)_unlink_logged(*index, to_remove);
}

void LocalVault::_finish_object_log_quietly() noexcept {
    try {
        finish_object_log();
    } catch (...) {  // the next store or delete tries again
    }
}

std::string LocalVault::_relative_to_objects(const fs::path& object) const {
    return object.lexically_relative(objects_dir_).generic_string();
}

void LocalVault::_add_named(NamedObjects& named, const Json& descriptor) const {
    const Json* paths = support::member(descriptor, "paths");
    if (paths == nullptr || !paths->is_array())
        return;
    for (const Json& path : *paths)
        if (path.is_string())
            named.add(_relative_to_objects(_absolute_object(path.get<std::string>())));
}

OrphanObjects LocalVault::orphan_objects() {
    NamedObjects named;
    if (SealedIndex* index = _index(false)) {
        index->for_each_record(
            [&](const std::string&, const Json& descriptor) { _add_named(named, descriptor); });
        for (const LoggedObject& entry : index->object_log().entries)
            named.add(_relative_to_objects(_absolute_object(entry.path)));
    }
    named.seal();
    return count_unnamed_objects(objects_dir_, named);
}

}  // namespace vault
