// GET and POST /api/servers/profile: the node's durable settings, kept by the platform. An
// update stores every profile member the body carries, null included (null clears it).
#include <array>
#include <string_view>

#include "model_handlers.hpp"
#include "model_wire.hpp"

namespace platform_sim::model {

namespace {

// The profile members, in the order the answers list them.
constexpr std::array<std::string_view, 5> kProfileKeys = {
    "nom", "repertoire_stockage", "limite_stockage_go", "commentaire", "zone_stockage"};

bool valid_profile_value(std::string_view key, const support::Json& value) {
    if (value.is_null()) {
        return true;
    }
    if (key == "limite_stockage_go") {
        // The unsigned test comes first because an unsigned value above the `long long` range
        // would turn negative in `get<long long>()`. So 0 and 50 pass, while -1, 10.5 and the
        // string "50" are refused.
        return value.is_number_unsigned() ||
               (value.is_number_integer() && value.get<long long>() >= 0);
    }
    return value.is_string();
}

}  // namespace

SimAnswer handle_profile_read(ModelState& state, const RecordedRequest& request) {
    std::lock_guard lock(state.mutex);
    // A MAC seen for the first time gets its record here, so even a read can add a node; it then
    // answers with `profile_for_new_nodes`.
    NodeRecord& node = node_for(state, request, query_value(request, "adresse_mac"));
    return json_answer(200, support::Json{{"profile", node.profile}});
}

SimAnswer handle_profile_update(ModelState& state, const RecordedRequest& request,
                                const support::Json& body) {
    // Every member is checked before the lock is taken and before a value is stored, so one bad
    // value refuses the whole update and leaves the profile as it was.
    for (std::string_view key : kProfileKeys) {
        const support::Json* value = support::member(body, key);
        if (value != nullptr && !valid_profile_value(key, *value)) {
            return error_answer(422, "Valeur de profil invalide : " + std::string(key) + ".");
        }
    }

    std::lock_guard lock(state.mutex);
    NodeRecord& node = node_for(state, request, trimmed_text_member(body, "adresse_mac"));
    // Starts empty: a member in the body wins, one left out keeps its stored value, and a key
    // outside `kProfileKeys` is dropped even if the old profile held it.
    support::Json merged = support::Json::object();
    for (std::string_view key : kProfileKeys) {
        if (const support::Json* value = support::member(body, key)) {
            merged[std::string(key)] = *value;
        } else if (const support::Json* kept = support::member(node.profile, key)) {
            merged[std::string(key)] = *kept;
        }
    }
    node.profile = merged;
    return json_answer(200, support::Json{{"profile", node.profile},
                                          {"message", "Profil du serveur enregistré."}});
}

}  // namespace platform_sim::model
