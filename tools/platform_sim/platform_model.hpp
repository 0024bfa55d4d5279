// The believable platform: the state a real platform keeps for its storage nodes, and the
// answers it gives to the node's eleven endpoints under /api/servers/.
//
// It issues a server token and a vault key at the first heartbeat, links the node to an
// account when a pairing code arrives, accrues earnings, keeps the node's profile, hands out
// store / return / delete tasks on random blobs and checks every returned blob against what it
// stored, plays a withdrawal through relocation to "ready to finalise", and serves update
// manifests (signed with a throw-away release key) and packages from a folder.
//
// Nodes are told apart by the server token they present, else by the `adresse_mac` they name
// (body or query). A heartbeat with the bootstrap token provisions the node it names, and when
// that node already held a server token the old one is revoked: a restarted node forgets its
// token, so the platform rotates it rather than keeping two valid ones.
//
// Besides the wire face, a small test face lets a test queue chosen tasks and blob bodies and
// read back what the node reported.
//
// Thread-safe: the HTTP face calls `handle` from several worker threads at once. One mutex
// guards the state; blob bytes are generated, copied and digested outside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_types.hpp"
#include "support/json_values.hpp"

namespace platform_sim {

// What the platform announces in the `software` section of every heartbeat answer.
struct SoftwareOffer {
    // Empty: the version the node reports in `version_logiciel`.
    std::string latest_version;
    // Empty: the latest version.
    std::string minimum_version;
    // Absolute URL, or a path starting with "/" that is completed with "https://" and the Host
    // header of the heartbeat (to point at this simulator's /updates/ folder). Empty: none.
    std::string update_url;
    std::string release_notes;
};

// The account a node is linked to when it sends an accepted pairing code.
struct AccountIdentity {
    long long user_id = 1001;
    std::string pseudo = "demo";
    std::string courriel = "demo@example.test";
};

struct PlatformModelOptions {
    // The token that the platform accepts from a node it has not provisioned yet.
    std::string bootstrap_token;
    // Hand out a steady stream of store / return / delete tasks.
    bool generate_tasks = true;
    // Folder of update packages and manifests served under /updates/ (may be empty: none).
    std::filesystem::path updates_dir;
    // Sign the manifests served from `updates_dir` (".json" files) with the platform's
    // throw-away release key: each package entry with a sha256 and a size and no signature of
    // its own gets `signatures` (see tools/sign_release). A node built or told to trust
    // `release_public_key()` then accepts them.
    bool sign_manifests = true;
    // Seed of the pseudo-random choices (blob sizes, task mix), for repeatable runs.
    unsigned seed = 1;

    SoftwareOffer software;
    AccountIdentity account;
    // Sizes of generated blobs, in bytes, both ends included.
    std::size_t min_blob_bytes = 1024;
    std::size_t max_blob_bytes = 2 * 1024 * 1024;
    // Empty polls answered between two generated tasks (0: a task at every poll).
    int idle_polls_between_tasks = 1;
    // Generated store tasks stop while a node holds this many blobs.
    int max_blobs_per_node = 16;
    // A withdrawal relocates at least this many replicas, one per heartbeat or task poll, so
    // that its progress can be watched even on a node that holds few blobs.
    int relocation_minimum_replicas = 3;
    // Earnings credited to a linked node.
    long long heartbeat_gain_centimes = 1;
    long long task_gain_centimes = 5;
};

// Counters a test or a person can read to see the loop working.
struct PlatformModelStats {
    int heartbeats = 0;
    int tasks_issued = 0;
    int tasks_completed = 0;
    int tasks_failed = 0;
    int blobs_returned_ok = 0;
    int blobs_returned_corrupt = 0;
    int security_events = 0;
    int tokens_issued = 0;
    int task_polls = 0;
    // Returned blobs for which the platform knew no digest to check against.
    int blobs_returned_unchecked = 0;
};

class PlatformModel {
  public:
    explicit PlatformModel(PlatformModelOptions options);
    ~PlatformModel();
    PlatformModel(const PlatformModel&) = delete;
    PlatformModel& operator=(const PlatformModel&) = delete;

    // True when `token` is the bootstrap token or a server token this platform issued and
    // has not revoked.
    bool accepts_token(const std::string& token) const;

    // Answer one request whose token was accepted. Unknown paths answer 404. Paths under
    // /updates/ need no token.
    SimAnswer handle(const RecordedRequest& request);

    PlatformModelStats stats() const;

    // The public half of the release key the served manifests are signed with (Base64 of the
    // raw Ed25519 key, as -DQUARVIX_UPDATE_PUBLIC_KEY= takes it); a new one for each model.
    std::string release_public_key() const;

    // --- Test face -------------------------------------------------------------------------

    // Queues a task record (`type_operation`, `identifiant_blob`, `payload`, ...) to be handed
    // out, in queue order, before any generated task. A record without a positive integer `id`
    // gets the next free one. Returns the task's id.
    long long queue_task(support::Json task);
    // Queues a task (as above) whose GET .../blob serves `blob_body` from the moment it can be
    // handed out, so that no poll can see it without its bytes (see `set_blob_body`).
    long long queue_task(support::Json task, std::string blob_body);
    // The bytes served by GET /api/servers/tasks/{id}/blob for that task. For a return task
    // they are also what the uploaded blob is checked against.
    void set_blob_body(long long task_id, std::string bytes);
    // Finished tasks, oldest first, as {"task": the record handed out, "report": the body the
    // node posted}. The most recent 1000 of each kind are kept.
    std::vector<support::Json> completed_tasks() const;
    std::vector<support::Json> failed_tasks() const;
    // Incident reports as received, oldest first (the most recent 1000).
    std::vector<support::Json> security_events() const;
    // One record per blob upload: task_id, identifiant_blob, taille_octets, sha256 and
    // verdict ("ok", "corrompu" or "non_verifie"), oldest first (the most recent 1000).
    std::vector<support::Json> returned_blobs() const;
    // The vault key handed to each node so far, by its MAC address (empty before its first
    // heartbeat), for a bench that lays out a node's vault before the node opens it.
    std::map<std::string, std::string> vault_keys() const;
    // Replaces what later heartbeat answers announce in `software`.
    void set_software_offer(SoftwareOffer offer);
    // Sets members of every node's profile (`repertoire_stockage`, ...), for the nodes known
    // now and those that appear later, as if the platform's owner had edited them there.
    void set_profile_members(const support::Json& members);

  private:
    struct State;
    long long queue_task_with_body(support::Json task, std::shared_ptr<const std::string> body,
                                   std::string body_sha256);

    std::unique_ptr<State> state_;
};

}  // namespace platform_sim
