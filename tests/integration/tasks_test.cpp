// Task processing and the blob handlers against the platform simulator over real TLS: store and
// return through the vault (the platform checks the returned digest), segmented blobs, delete,
// the legacy layout, digest mismatches, dropped downloads and blobs beyond the owner's limit
// (nothing stored, no temporary file left), tampered vault objects reported as integrity
// incidents, the transport status and its journal lines, the task counters, and task records
// the platform should never have sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/blob_handlers.hpp"
#include "agent_fixture.hpp"
#include "common/file_size_limit.hpp"
#include "common/json_keys.hpp"
#include "storage/blob_allowance.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"

namespace tunnel_client {
namespace {

using test_support::keys_of;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Scripting an answer for this path replaces what the simulator would give the next poll, so a
// test can feed in a broken reply or a task record the model would not produce itself.
constexpr const char* kPollPath = "/api/servers/tasks/next";
// One failure text is looked for in three places: the failure report, the security incident and
// the journal line. The comparison covers the whole string, accents included.
constexpr const char* kChecksumMismatch =
    "Le checksum du blob reçu ne correspond pas au checksum attendu.";

// Sets just the status and the body; the other fields, such as the content type and the point
// where the connection drops, keep the defaults of SimAnswer.
platform_sim::SimAnswer answer_with(int status, std::string body) {
    platform_sim::SimAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// Repeatable content that is not all one byte, so that a misplaced piece shows.
std::string content_of(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The factor 31 is odd, so 256 neighbouring bytes within a 4096-byte block all differ, and
        // i / 4096 shifts the pattern by one from block to block. With seed 3, byte 0 is 3, byte 1
        // is 34 and byte 4096 is 4, since 4096 * 31 is a multiple of 256. The casts keep the low
        // eight bits.
        bytes[i] = static_cast<char>(seed + static_cast<char>(i * 31 + i / 4096));
    }
    return bytes;
}

// Creates the missing parent folders first, because an ofstream does not create them. The stream
// is a temporary, so it is flushed and closed at the end of the statement and the file can be read
// as soon as the call returns. An existing file is overwritten.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Fixture for one node talking to the simulator. A test queues tasks in the simulator's model,
// runs process() once per task, then compares four views of the outcome: the reports the platform
// received, the journal lines, the stored runtime state and the files on disk. No vault key is set
// by default; a test that needs one calls give_vault_key() first.
class Tasks : public testing::AgentFixture {
  protected:
    void SetUp() override {
        // The base set-up comes first because temp_dir_ is built from the work_dir_ that the base
        // class provides.
        AgentFixture::SetUp();
        // A temporary directory of this test's own, so that leftovers are ours to see.
        temp_dir_ = work_dir_ / "tmp";
        fs::create_directories(temp_dir_);
        ::setenv("TMPDIR", temp_dir_.c_str(), 1);
    }
    // TMPDIR belongs to the whole process, so it is removed here; otherwise later code in the same
    // process would still be pointed at this test's directory.
    void TearDown() override {
        ::unsetenv("TMPDIR");
        AgentFixture::TearDown();
    }

    // The identity handed to each pass. Its values come back in the expectations: the address in
    // every task report compared in full, the name and zone in the details of an incident, and the
    // zone as the first folder of a legacy path.
    static Json snapshot() {
        return Json{{"nom", "noeud-essai"},
                    {"zone_stockage", "france"},
                    {"adresse_mac", "AA:BB:CC:DD:EE:01"}};
    }

    void give_vault_key() {
        // A fixed key of 32 equal bytes, encoded as base64 because that is the form the client's
        // setting holds. open_vault() reads the same setting, so the test and the client open the
        // vault with one key.
        client().vault_key_b64.set(support::crypto::base64_encode(std::string(32, '\x5a')));
    }

    fs::path storage_root() const { return work_dir_ / "stockage"; }

    // Builds a new vault object over the storage root at each call, instead of asking the client
    // for its own, so an expectation examines the vault through a separate instance. The tests
    // that use it have all called give_vault_key() before.
    vault::LocalVault open_vault() {
        return vault::LocalVault(storage_root(), client().vault_key_b64.get(), 32);
    }

    // One pass of task processing with the stored configuration.
    bool process() { return client()._process_one_task(load_node_config(), snapshot()); }

    // Queues a store task together with the bytes its download will serve. A null checksum leaves
    // the key out and sends an empty payload object, while an empty string is not null and is sent
    // as it stands. The call must come before process(), which polls for the task.
    long long queue_store(const std::string& blob_id, const std::string& bytes,
                          const Json& checksum) {
        Json payload = Json::object();
        if (!checksum.is_null()) {
            payload["checksum_blob_sha256"] = checksum;
        }
        const long long id = sim_->model().queue_task({{"type_operation", "stocker_blob"},
                                                       {"identifiant_blob", blob_id},
                                                       {"payload", payload}});
        // The body is attached by task id, which is known only once the task has been queued.
        sim_->model().set_blob_body(id, bytes);
        return id;
    }

    // Queues a task of any type. Without a payload argument the record has no payload key at all,
    // which differs from queue_store(), where the payload is at least an empty object.
    long long queue(const std::string& type, const std::string& blob_id, Json payload = nullptr) {
        Json task = {{"type_operation", type}, {"identifiant_blob", blob_id}};
        if (!payload.is_null()) {
            task["payload"] = payload;
        }
        return sim_->model().queue_task(task);
    }

    // Lists the direct entries of the temporary directory, folders included. The directory must
    // exist: directory_iterator throws if it does not, so a test that removes the directory has to
    // create it again before calling this.
    std::vector<std::string> temp_files_left() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_dir_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Collects the regular files below the objects folder and skips the folders between. A folder
    // not created yet gives an empty list, so the function also works before the first store. The
    // order is whatever the file system yields, so take an element by index only when a single
    // object is expected.
    std::vector<fs::path> vault_objects() const {
        std::vector<fs::path> objects;
        const fs::path dir = storage_root() / ".qvix-vault" / "objects";
        if (fs::exists(dir)) {
            for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                if (entry.is_regular_file()) {
                    objects.push_back(entry.path());
                }
            }
        }
        return objects;
    }

    // Loads the stored state afresh at each call, so the value is the one written by the latest
    // pass and not one the test kept from earlier.
    Json runtime(const std::string& key) const { return load_runtime_state()[key]; }

    fs::path temp_dir_;
};

// A round trip of one blob below the segmentation threshold: stored, then returned, with the
// report, the journal and the disk checked after each half. The simulator's verdict on the upload
// is what shows that the bytes came back unchanged.
TEST_F(Tasks, StoredBlobComesBackWholeThroughTheVault) {
    give_vault_key();
    const std::string bytes = content_of(300'000, 3);
    const std::string digest = support::crypto::sha256_hex(bytes);
    const long long store_id = queue_store("0123456789abcdef", bytes, digest);

    ASSERT_TRUE(process());

    ASSERT_THAT(sim_->model().completed_tasks(), SizeIs(1));
    const Json report = sim_->model().completed_tasks()[0]["report"];
    // ElementsAre fixes the order of the keys as well as their names, so adding, dropping or
    // moving a report field fails here.
    EXPECT_THAT(keys_of(report), ElementsAre("adresse_mac", "chemin_relatif", "taille_octets",
                                             "checksum_blob_sha256", "message"));
    EXPECT_EQ(report["adresse_mac"], "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(report["chemin_relatif"], "vault://0123456789abcdef");
    EXPECT_EQ(report["taille_octets"], 300'000);
    EXPECT_EQ(report["checksum_blob_sha256"], digest);
    EXPECT_EQ(report["message"], "Blob chiffré stocké dans le coffre local.");
    EXPECT_THAT(lines_with("[INFO] [TASK] Tâche #" + std::to_string(store_id) +
                           " stocker_blob terminée. Blob 0123456789abcdef stocké dans "
                           "vault://0123456789abcdef."),
                SizeIs(1));
    EXPECT_TRUE(open_vault().has_blob("0123456789abcdef"));
    EXPECT_THAT(vault_objects(), SizeIs(1));
    EXPECT_THAT(temp_files_left(), IsEmpty());

    // The return task names a legacy path; the vault holding the blob wins.
    const long long return_id =
        queue("recuperer_blob", "0123456789abcdef", {{"chemin_relatif", "ailleurs/x.blob"}});
    ASSERT_TRUE(process());

    const auto uploads = sim_->model().returned_blobs();
    ASSERT_THAT(uploads, SizeIs(1));
    EXPECT_EQ(uploads[0]["verdict"], "ok");
    EXPECT_EQ(uploads[0]["taille_octets"], 300'000);
    // A single blob is sent from its object in place, under the object's own name.
    EXPECT_EQ(uploads[0]["nom_fichier"], vault_objects().at(0).filename().string());
    const Json returned = sim_->model().completed_tasks().at(1)["report"];
    // Comparing the whole object also shows that a return report has no checksum field, unlike the
    // store report above.
    EXPECT_EQ(returned, (Json{{"adresse_mac", "AA:BB:CC:DD:EE:01"},
                              {"chemin_relatif", "vault://0123456789abcdef"},
                              {"taille_octets", 300'000},
                              {"message", "Blob renvoyé vers l'API."}}));
    EXPECT_THAT(lines_with("Tâche #" + std::to_string(return_id) +
                           " recuperer_blob terminée. Blob renvoyé depuis "
                           "vault://0123456789abcdef."),
                SizeIs(1));
    EXPECT_THAT(vault_objects(), SizeIs(1));  // the object itself is never removed
    // The store and the return each count as one success, which makes two.
    EXPECT_EQ(runtime("task_success_total"), 2);
    EXPECT_EQ(runtime("task_failure_total"), 0);
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
}

TEST_F(Tasks, StoreWithoutDigestOrPayloadIsNotVerifiedAndReportsTheValueAsReceived) {
    give_vault_key();
    // The two rounds cover a checksum that is present but empty and a task with no payload at all.
    // In both the store must succeed without a comparison.
    for (const Json& checksum : {Json(""), Json(nullptr)}) {
        // The null case goes through queue() because queue_store() would still send an empty
        // payload object. queue() attaches no body, so the body is set separately below.
        const long long id = checksum.is_null() ? queue("stocker_blob", "sans-payload")
                                                : queue_store("vide", "contenu", checksum);
        if (checksum.is_null()) {
            sim_->model().set_blob_body(id, "contenu");
        }
        ASSERT_TRUE(process()) << checksum.dump();
        const Json report = sim_->model().completed_tasks().back()["report"];
        // The report echoes what the task carried: an empty string in the first round, null in the
        // second. No digest computed by the node takes its place.
        EXPECT_EQ(report["checksum_blob_sha256"], checksum);
        // The seven bytes of "contenu", counted from what was received, as neither task announces
        // a size.
        EXPECT_EQ(report["taille_octets"], 7);
    }
}

TEST_F(Tasks, DigestThatDiffersFailsTheStoreLeavingNothingBehind) {
    give_vault_key();
    const std::string bytes = content_of(200'000, 9);
    const std::string right = support::crypto::sha256_hex(bytes);
    std::string upper = right;
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper has undefined behaviour for negative
        // values other than EOF, and a plain char may be negative.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A digest of other content, and the right digest in capitals (the comparison is exact).
    for (const std::string& expected : {support::crypto::sha256_hex("autre"), upper}) {
        SCOPED_TRACE(expected);
        // The model keeps its failed tasks across the rounds, so each round checks for one more
        // than before and then reads the last entry.
        const std::size_t failed_before = sim_->model().failed_tasks().size();
        const long long id = queue_store("feedc0de", bytes, expected);

        EXPECT_FALSE(process());

        ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(failed_before + 1));
        EXPECT_EQ(sim_->model().failed_tasks().back()["report"],
                  (Json{{"adresse_mac", "AA:BB:CC:DD:EE:01"}, {"erreur", kChecksumMismatch}}));
        const Json event = sim_->model().security_events().back();
        EXPECT_THAT(keys_of(event), ElementsAre("adresse_mac", "niveau", "type_incident", "message",
                                                "type_operation", "tache_fichier_id",
                                                "identifiant_blob", "chemin_relatif", "details"));
        EXPECT_EQ(event["niveau"], "critical");
        EXPECT_EQ(event["type_incident"], "integrite_blob");
        EXPECT_EQ(event["message"], kChecksumMismatch);
        EXPECT_EQ(event["type_operation"], "stocker_blob");
        EXPECT_EQ(event["tache_fichier_id"], id);
        EXPECT_EQ(event["identifiant_blob"], "feedc0de");
        // The task named no path, so the incident carries null here. Where a task does name one,
        // as in the tampered object test, the incident repeats it.
        EXPECT_EQ(event["chemin_relatif"], nullptr);
        // The name and the zone are those of snapshot(), with nom reported under the key
        // serveur_nom.
        EXPECT_EQ(event["details"], (Json{{"source", "server_node"},
                                          {"version_logiciel", "1.1.0"},
                                          {"serveur_nom", "noeud-essai"},
                                          {"zone_stockage", "france"}}));
        EXPECT_THAT(lines_with("[ERROR] [TASK] Tâche #" + std::to_string(id) +
                               " stocker_blob en échec: " + kChecksumMismatch),
                    SizeIs(1));
        EXPECT_FALSE(open_vault().has_blob("feedc0de"));
        EXPECT_THAT(vault_objects(), IsEmpty());
        EXPECT_THAT(temp_files_left(), IsEmpty());
    }
    // Checked after the loop because journal and counters add up over both rounds. No task
    // succeeds in between, so the total and the consecutive count are both 2.
    EXPECT_THAT(lines_with("[WARNING] [SECURITY] Incident de sécurité signalé à l'API."),
                SizeIs(2));
    EXPECT_EQ(runtime("task_failure_total"), 2);
    EXPECT_EQ(runtime("consecutive_task_failures"), 2);
}

TEST_F(Tasks, DownloadCutShortFailsTheTaskAndLeavesNoTemporaryFile) {
    give_vault_key();
    const std::string bytes = content_of(500'000, 1);
    const long long id = queue_store("c0ffee00", bytes, support::crypto::sha256_hex(bytes));
    // The scripted answer takes the place of the simulator's own download. It holds all 500000
    // bytes but the connection is dropped after 70000, so the node has already received part of
    // the blob when the transfer breaks.
    platform_sim::SimAnswer cut;
    cut.content_type = "application/octet-stream";
    cut.body = bytes;
    cut.drop_after_bytes = 70'000;
    sim_->script("GET", "/api/servers/tasks/" + std::to_string(id) + "/blob", cut);

    EXPECT_FALSE(process());

    ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(1));
    // Only the request path is looked for, because the rest of the message depends on how the
    // broken connection is reported.
    EXPECT_THAT(sim_->model().failed_tasks()[0]["report"]["erreur"].get<std::string>(),
                HasSubstr("/api/servers/tasks/" + std::to_string(id) + "/blob"));
    // A broken transfer is a plain task failure. An incident is expected for a digest that
    // differs, not for bytes that did not arrive.
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
    EXPECT_THAT(temp_files_left(), IsEmpty());
    EXPECT_THAT(vault_objects(), IsEmpty());
    // The poll itself succeeded: the transport stays up.
    EXPECT_EQ(runtime("last_transport_status"), "ok");
}

// give_vault_key() is deliberately not called. The order matters: the missing key has to be
// noticed before the blob is requested, which the request count shows.
TEST_F(Tasks, StoreWithoutVaultKeyFailsBeforeTheDownloadAndCleansUp) {
    const std::string bytes = "quelques octets";
    const long long id = queue_store("abcdef12", bytes, support::crypto::sha256_hex(bytes));

    EXPECT_FALSE(process());

    // The blob is received straight into the vault: without a key it is never fetched.
    EXPECT_THAT(sim_->requests_to("/api/servers/tasks/" + std::to_string(id) + "/blob"), IsEmpty());

    ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(1));
    EXPECT_EQ(sim_->model().failed_tasks()[0]["report"]["erreur"],
              "Clé de coffre non reçue depuis la plateforme.");
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
    EXPECT_THAT(temp_files_left(), IsEmpty());
}

// Every file under the vault folder with its content, to show that a refused store changed
// nothing there.
std::map<std::string, std::string> vault_files(const fs::path& root) {
    // The keys are paths relative to the vault folder and the map sorts them, so two snapshots
    // compare equal whatever order the folders are walked in. Folders themselves are not recorded,
    // and a vault that does not exist yet gives an empty map.
    std::map<std::string, std::string> files;
    const fs::path dir = root / ".qvix-vault";
    if (fs::exists(dir)) {
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                files[fs::relative(entry.path(), dir).string()] =
                    std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
    }
    return files;
}

TEST_F(Tasks, BlobsBeyondTheOwnersLimitAreRefusedLeavingTheVaultAndTheTempDirAsTheyWere) {
    // 0.0005 GiB: 536870 bytes, far below this disk's free space, so the limit decides.
    save_node_config({{"storage_limit_gb", "0.0005"}});
    // The room for a blob is the smaller of what the limit and the free disk space allow. On a
    // nearly full disk the second would decide and the byte counts in the messages below would be
    // different, so the test is skipped.
    if (std::filesystem::space(work_dir_).available < 2 * FREE_SPACE_RESERVE_BYTES) {
        GTEST_SKIP() << "too little free disk space here for the limit to be the bound";
    }
    give_vault_key();

    // The vault holds 36870 bytes: 500000 of the limit are left.
    const std::string held = content_of(36'870, 2);
    queue_store("a11014ed", held, support::crypto::sha256_hex(held));
    ASSERT_TRUE(process());
    ASSERT_THAT(sim_->model().completed_tasks(), SizeIs(1));
    // What the limit leaves once the first blob is held: 536870 - 36870 = 500000 bytes.
    constexpr std::size_t kAllowance = 500'000;
    // Taken after the first store, so every refusal below is compared with a vault that already
    // has an index and an object to lose.
    const std::map<std::string, std::string> vault_before = vault_files(storage_root());

    // Two texts tell the two points of refusal apart. This one quotes the announced size and comes
    // before any download; the next cannot quote a size, since the transfer is stopped as soon as
    // it passes the bound.
    const std::string refused_announced =
        "Blob refusé: sa taille annoncée (500001 octets) dépasse les 500000 octets que "
        "permettent la limite de stockage et l'espace disque libre.";
    const std::string refused_streamed =
        "Blob refusé: le téléchargement dépasse les 500000 octets que permettent la limite de "
        "stockage et l'espace disque libre.";
    struct Case {
        const char* name;
        Json announced;  // payload taille_octets; null: not announced
        std::size_t size;
        bool downloaded;  // whether the blob is requested at all
        std::string error;
    };
    // The first two rows are refused on the announcement, which counts as a number even when sent
    // as text. In the other three the size is missing, too small or not a number, so the bytes
    // received must be counted: announcing 1000 bytes and sending 3145728 does not get round the
    // limit.
    const std::vector<Case> cases = {
        {"announced one byte too large", kAllowance + 1, kAllowance + 1, false, refused_announced},
        {"announced as text", std::to_string(kAllowance + 1), kAllowance + 1, false,
         refused_announced},
        {"not announced, one byte too large", nullptr, kAllowance + 1, true, refused_streamed},
        {"announced small, sent large", 1000, 3 * 1048576, true, refused_streamed},
        {"announced as no number, sent large", "beaucoup", 3 * 1048576, true, refused_streamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t failed_before = sim_->model().failed_tasks().size();
        const std::string bytes = content_of(c.size, 4);
        Json payload = {{"checksum_blob_sha256", support::crypto::sha256_hex(bytes)}};
        // A null size leaves the key out of the payload, so the node sees a task that announces
        // nothing instead of one that announces null.
        if (!c.announced.is_null()) {
            payload["taille_octets"] = c.announced;
        }
        const long long id = sim_->model().queue_task({{"type_operation", "stocker_blob"},
                                                       {"identifiant_blob", "b10b7a11"},
                                                       {"payload", payload}});
        sim_->model().set_blob_body(id, bytes);

        EXPECT_FALSE(process());

        ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(failed_before + 1));
        EXPECT_EQ(sim_->model().failed_tasks().back()["report"]["erreur"], c.error);
        EXPECT_THAT(lines_with("[ERROR] [TASK] Tâche #" + std::to_string(id) +
                               " stocker_blob en échec: " + c.error),
                    SizeIs(1));
        // The number of download requests separates a refusal made on the announcement (none) from
        // one made during the transfer (one).
        EXPECT_EQ(sim_->requests_to("/api/servers/tasks/" + std::to_string(id) + "/blob").size(),
                  c.downloaded ? 1U : 0U);
        EXPECT_THAT(temp_files_left(), IsEmpty());
        EXPECT_EQ(vault_files(storage_root()), vault_before);
    }
    // A refusal is no integrity incident, and the transport stays up.
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
    EXPECT_EQ(runtime("last_transport_status"), "ok");
    EXPECT_TRUE(open_vault().has_blob("a11014ed"));
    EXPECT_FALSE(open_vault().has_blob("b10b7a11"));

    // A blob of exactly what is left is stored; the vault then holds the whole limit, and a
    // blob of one byte more is refused.
    const std::string fits = content_of(kAllowance, 3);
    queue_store("f175a11e", fits, support::crypto::sha256_hex(fits));
    ASSERT_TRUE(process());
    // The bound is inclusive: 500000 bytes fit into the 500000 left, where 500001 were refused
    // above.
    EXPECT_EQ(sim_->model().completed_tasks().back()["report"]["taille_octets"], kAllowance);
    // Now 36870 + 500000 = 536870 bytes are held and nothing is left. No size is announced, so the
    // blob is requested and refused at its single byte, with 0 in the message.
    queue_store("0ne0b17e", "x", support::crypto::sha256_hex("x"));
    EXPECT_FALSE(process());
    EXPECT_EQ(sim_->model().failed_tasks().back()["report"]["erreur"],
              "Blob refusé: le téléchargement dépasse les 0 octets que permettent la limite de "
              "stockage et l'espace disque libre.");
    // Two blobs and exactly the limit in bytes: the refused stores have added nothing to the
    // totals.
    EXPECT_EQ(open_vault().totals(), (vault::BlobTotals{2, 536'870}));
}

// The owner's limit bounds what the vault holds in all, counted from the index's running
// totals: ten blobs of 500000 bytes under a limit of 536870 bytes leave one stored, and a
// deletion gives its room back.
TEST_F(Tasks, TheOwnersLimitIsATotalOfWhatTheVaultHolds) {
    save_node_config({{"storage_limit_gb", "0.0005"}});
    if (std::filesystem::space(work_dir_).available < 2 * FREE_SPACE_RESERVE_BYTES) {
        GTEST_SKIP() << "too little free disk space here for the limit to be the bound";
    }
    give_vault_key();
    constexpr std::size_t kBlob = 500'000;
    const std::string refused_announced =
        "Blob refusé: sa taille annoncée (500000 octets) dépasse les 36870 octets que "
        "permettent la limite de stockage et l'espace disque libre.";
    const std::string refused_streamed =
        "Blob refusé: le téléchargement dépasse les 36870 octets que permettent la limite de "
        "stockage et l'espace disque libre.";

    // The first blob is stored and leaves 536870 - 500000 = 36870 bytes. The nine that follow each
    // fit the limit on their own but not beside the first, so a check that looked at single blobs
    // would let them through.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string blob_id = "d1x0000" + std::to_string(i);
        // The seed changes from round to round, so no two blobs have the same content.
        const std::string bytes = content_of(kBlob, static_cast<char>(i));
        Json payload = {{"checksum_blob_sha256", support::crypto::sha256_hex(bytes)}};
        // The rounds alternate between the two refusals: odd ones announce 500000 bytes and are
        // refused before the download, even ones announce nothing and are stopped during it.
        const bool announced = i % 2 == 1;  // every other blob announces its size
        if (announced) {
            payload["taille_octets"] = kBlob;
        }
        const long long id = sim_->model().queue_task({{"type_operation", "stocker_blob"},
                                                       {"identifiant_blob", blob_id},
                                                       {"payload", payload}});
        sim_->model().set_blob_body(id, bytes);
        EXPECT_EQ(process(), i == 0);
        if (i > 0) {
            // Round i must have added exactly one failure, so the total equals i. The assertion
            // stops the test before back() is called on an empty list.
            ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(static_cast<std::size_t>(i)));
            EXPECT_EQ(sim_->model().failed_tasks().back()["report"]["erreur"],
                      announced ? refused_announced : refused_streamed);
        }
    }
    EXPECT_THAT(sim_->model().completed_tasks(), SizeIs(1));
    EXPECT_THAT(sim_->model().failed_tasks(), SizeIs(9));
    EXPECT_EQ(open_vault().totals(), (vault::BlobTotals{1, kBlob}));
    EXPECT_THAT(temp_files_left(), IsEmpty());

    // Deleting the blob held gives its room back: the next one is stored.
    queue("supprimer_blob", "d1x00000");
    ASSERT_TRUE(process());
    const std::string next = content_of(kBlob, 'n');
    // The identifier is new, but the size is that of the blob just deleted. It fits only if the
    // deletion has taken the 500000 bytes off the running total.
    queue_store("d1x00010", next, support::crypto::sha256_hex(next));
    ASSERT_TRUE(process());
    EXPECT_EQ(open_vault().totals(), (vault::BlobTotals{1, kBlob}));
    EXPECT_TRUE(open_vault().has_blob("d1x00010"));
}

// The same fixture with segmentation brought down to sizes a test can handle. The sizes used in
// the tests below follow the effective values, a threshold of 8 MiB and pieces of 4 MiB, and not
// the smaller figures assigned here.
class SegmentedTasks : public Tasks {
  protected:
    void customise_settings(Settings& values) override {
        values.SEGMENTATION_THRESHOLD_MB = 4;  // blobs from 8 MiB on are cut
        values.SEGMENT_SIZE_MB = 1;            // into pieces of 4 MiB
    }
};

TEST_F(SegmentedTasks, LargeBlobIsCutIntoSegmentsAndReturnedWhole) {
    give_vault_key();
    // 8388618 bytes make two full pieces of 4 MiB and a last one of 10 bytes, which gives the
    // three segments expected in the message and on disk.
    const std::string bytes = content_of(8 * 1048576 + 10, 5);
    queue_store("5e6a3e47", bytes, support::crypto::sha256_hex(bytes));
    ASSERT_TRUE(process());
    EXPECT_EQ(sim_->model().completed_tasks().at(0)["report"]["message"],
              "Blob chiffré segmenté en 3 bloc(s) dans le coffre local.");
    EXPECT_THAT(vault_objects(), SizeIs(3));

    // Just under the threshold: one object.
    const std::string smaller = content_of(8 * 1048576 - 1, 6);
    queue_store("5e6a3e48", smaller, support::crypto::sha256_hex(smaller));
    ASSERT_TRUE(process());
    EXPECT_EQ(sim_->model().completed_tasks().at(1)["report"]["message"],
              "Blob chiffré stocké dans le coffre local.");

    queue("recuperer_blob", "5e6a3e47");
    ASSERT_TRUE(process());
    const auto uploads = sim_->model().returned_blobs();
    ASSERT_THAT(uploads, SizeIs(1));
    EXPECT_EQ(uploads[0]["verdict"], "ok");
    EXPECT_EQ(uploads[0]["taille_octets"], bytes.size());
    // A blob in several segments has no single object whose name could be used, so the upload
    // carries a generated name, in contrast to the single blob returned under its object's name.
    EXPECT_THAT(uploads[0]["nom_fichier"].get<std::string>(), StartsWith("qvix-vault-"));
    EXPECT_THAT(temp_files_left(), IsEmpty());
}

// A large blob is received straight into the vault's segment files. Whatever ends the store
// (a transfer cut after some segments were written, the owner's limit passed part-way, a
// digest that differs once every segment is on disk, a write the disk refuses), the vault is
// left exactly as it was, with no staging file, and nothing goes through the temporary
// directory.
TEST_F(SegmentedTasks, AFailedStoreOfALargeBlobLeavesTheVaultAsItWas) {
    give_vault_key();
    // 9 MiB make segments of 4, 4 and 1 MiB. This blob stays in the vault throughout, so a failed
    // store that damaged the index or another blob's objects would show.
    const std::string kept = content_of(9 * 1048576, 2);
    queue_store("deja-la", kept, support::crypto::sha256_hex(kept));
    ASSERT_TRUE(process());
    const std::map<std::string, std::string> vault_before = vault_files(storage_root());
    ASSERT_THAT(vault_objects(), SizeIs(3));

    const std::string bytes = content_of(9 * 1048576 + 5, 8);
    const std::string digest = support::crypto::sha256_hex(bytes);
    // The 9 MiB held and 6 MiB more: the limit falls inside the new blob's second segment.
    constexpr double kLimitGib = (9.0 + 6.0) / 1024;
    // Each case sets at most one of the optional fields, so each failure has a single cause. A
    // field left empty means that this obstacle is not put in the way.
    struct Case {
        const char* name;
        std::string checksum;
        std::optional<std::size_t> cut_after;
        std::optional<double> limit_gib;
        std::optional<rlim_t> file_size_limit;
        std::string error;  // a part of the failure text
    };
    // The failures come at different depths. The cut and the owner's limit both fall at 6 MiB,
    // with the first 4 MiB segment complete and the second half written. The wrong digest shows
    // only after all the bytes are in. The 1 MiB file size limit stops the write inside the first
    // segment.
    const std::vector<Case> cases = {
        {"transfer cut after six of nine MiB", digest, 6 * 1048576, {}, {}, "/blob"},
        {"owner's limit passed part-way", digest, {}, kLimitGib, {}, "le téléchargement dépasse"},
        {"digest differs", support::crypto::sha256_hex("autre"), {}, {}, {}, kChecksumMismatch},
        {"the disk refuses a write", digest, {}, {}, 1048576, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t failed_before = sim_->model().failed_tasks().size();
        const long long id = queue_store("nouveau", bytes, c.checksum);
        if (c.cut_after) {
            platform_sim::SimAnswer cut;
            cut.content_type = "application/octet-stream";
            cut.body = bytes;
            cut.drop_after_bytes = *c.cut_after;
            sim_->script("GET", "/api/servers/tasks/" + std::to_string(id) + "/blob", cut);
        }
        if (c.limit_gib) {
            // Beyond the usual margin, 64 MiB are added so that free space cannot become the
            // tighter bound than the 15 MiB limit of this case.
            if (fs::space(work_dir_).available < 2 * FREE_SPACE_RESERVE_BYTES + 64 * 1048576) {
                GTEST_SKIP() << "too little free disk space here for the limit to be the bound";
            }
            save_node_config({{"storage_limit_gb", *c.limit_gib}});
        }
        {
            // The limit lives in a block of its own, so it ends as soon as process() returns and
            // does not affect the files written afterwards, beginning with the configuration. The
            // optional stays empty in the cases that do not ask for a limit.
            std::optional<test_support::FileSizeLimit> limit;
            if (c.file_size_limit) {
                limit.emplace(*c.file_size_limit);
            }
            EXPECT_FALSE(process());
        }
        // Done after every case so that the 15 MiB limit does not reach the next one. With the
        // value 0 the store at the end of this test succeeds, although the vault then holds more
        // than 18 MiB.
        save_node_config({{"storage_limit_gb", 0}});

        ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(failed_before + 1));
        EXPECT_THAT(sim_->model().failed_tasks().back()["report"]["erreur"].get<std::string>(),
                    HasSubstr(c.error));
        EXPECT_EQ(vault_files(storage_root()), vault_before);
        EXPECT_THAT(temp_files_left(), IsEmpty());
    }
    EXPECT_FALSE(open_vault().has_blob("nouveau"));

    // The blob kept comes back whole, and the next store of the refused one succeeds.
    queue("recuperer_blob", "deja-la");
    ASSERT_TRUE(process());
    ASSERT_THAT(sim_->model().returned_blobs(), SizeIs(1));
    EXPECT_EQ(sim_->model().returned_blobs()[0]["verdict"], "ok");
    // The same identifier was refused in every case above. That it can be stored now shows that no
    // failed attempt left an entry or a file in its way.
    queue_store("nouveau", bytes, digest);
    ASSERT_TRUE(process());
    const vault::MaterializedBlob back = open_vault().materialize_blob("nouveau");
    EXPECT_EQ(support::crypto::sha256_file_hex(back.path), digest);
    // The temporary flag tells who owns the file. A temporary copy is the caller's to delete;
    // otherwise the path is the vault's own object, and removing it would destroy the blob.
    if (back.temporary) {
        fs::remove(back.path);
    }
}

TEST_F(SegmentedTasks, ReturnSendsTheVerifiedSegmentsInPlace) {
    give_vault_key();
    const std::string bytes = content_of(8 * 1048576 + 10, 7);
    queue_store("5e6a3e49", bytes, support::crypto::sha256_hex(bytes));
    ASSERT_TRUE(process());
    ASSERT_THAT(vault_objects(), SizeIs(3));

    // No temporary copy is made, so a return needs no room in the temporary directory.
    fs::remove(temp_dir_);
    queue("recuperer_blob", "5e6a3e49");
    ASSERT_TRUE(process());
    // Put back because temp_files_left() iterates over this directory at the end of the test and
    // would throw if it were missing.
    fs::create_directories(temp_dir_);
    ASSERT_THAT(sim_->model().returned_blobs(), SizeIs(1));
    EXPECT_EQ(sim_->model().returned_blobs()[0]["verdict"], "ok");

    // One altered segment, the last: nothing at all is sent, since every segment is checked
    // before the first byte goes out.
    for (const fs::path& object : vault_objects()) {
        // The blob is 8 MiB and 10 bytes long, so the file of 10 bytes is its last segment. It is
        // replaced by 10 other bytes: the size stays right and only the digest can reveal the
        // change.
        if (fs::file_size(object) == 10)
            std::ofstream(object, std::ios::binary | std::ios::trunc) << "0123456789";
    }
    const long long id = queue("recuperer_blob", "5e6a3e49");
    process();
    // The one upload is that of the first return. The request count below is tied to the new
    // task's id and shows that the second upload was not even begun.
    EXPECT_THAT(sim_->model().returned_blobs(), SizeIs(1));
    EXPECT_THAT(sim_->requests_to("/api/servers/tasks/" + std::to_string(id) + "/blob"), IsEmpty());
    ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(1));
    EXPECT_EQ(sim_->model().failed_tasks()[0]["report"]["erreur"],
              "Empreinte coffre invalide: le blob local a été modifié.");
    EXPECT_THAT(temp_files_left(), IsEmpty());
}

TEST_F(Tasks, DeleteRemovesTheVaultBlobAndItsObjects) {
    give_vault_key();
    queue_store("de1e7e00", "a effacer", support::crypto::sha256_hex("a effacer"));
    ASSERT_TRUE(process());
    ASSERT_THAT(vault_objects(), SizeIs(1));

    // The task gives an identifier and no path, so the blob is found in the vault by its
    // identifier, and the report names the vault reference.
    const long long id = queue("supprimer_blob", "de1e7e00");
    ASSERT_TRUE(process());

    EXPECT_EQ(sim_->model().completed_tasks().back()["report"],
              (Json{{"adresse_mac", "AA:BB:CC:DD:EE:01"},
                    {"chemin_relatif", "vault://de1e7e00"},
                    {"message", "Blob supprimé depuis le coffre local."}}));
    EXPECT_THAT(lines_with("Tâche #" + std::to_string(id) +
                           " supprimer_blob terminée. Blob supprimé depuis le coffre local."),
                SizeIs(1));
    EXPECT_FALSE(open_vault().has_blob("de1e7e00"));
    EXPECT_THAT(vault_objects(), IsEmpty());
}

TEST_F(Tasks, DeleteOfAVaultReferenceBeforeAnyKeyFails) {
    queue("supprimer_blob", "abcd", {{"chemin_relatif", "vault://abcd"}});
    EXPECT_FALSE(process());
    EXPECT_EQ(sim_->model().failed_tasks().at(0)["report"]["erreur"],
              "Clé de coffre non reçue depuis la plateforme.");
}

TEST_F(Tasks, TamperedVaultObjectIsReportedAsAnIntegrityIncidentOnReturn) {
    give_vault_key();
    // Stored without a checksum from the platform, so the later check can rest only on the digest
    // the vault recorded for itself.
    queue_store("7a3e0001", "contenu d'origine", nullptr);
    ASSERT_TRUE(process());
    const fs::path object = vault_objects().at(0);
    // Both texts are 17 bytes long, so the object keeps its size and the change shows in the
    // digest alone. Opening the stream truncates the file first.
    std::ofstream(object, std::ios::binary) << "contenu modifie!!";

    const long long id =
        queue("recuperer_blob", "7a3e0001", {{"chemin_relatif", "vault://7a3e0001"}});
    EXPECT_FALSE(process());

    const std::string error = "Empreinte coffre invalide: le blob local a été modifié.";
    EXPECT_EQ(sim_->model().failed_tasks().at(0)["report"]["erreur"], error);
    const Json event = sim_->model().security_events().at(0);
    EXPECT_EQ(event["niveau"], "critical");
    EXPECT_EQ(event["message"], error);
    EXPECT_EQ(event["tache_fichier_id"], id);
    EXPECT_EQ(event["type_operation"], "recuperer_blob");
    EXPECT_EQ(event["chemin_relatif"], "vault://7a3e0001");
    EXPECT_THAT(sim_->model().returned_blobs(), IsEmpty());
    EXPECT_THAT(lines_with("[WARNING] [SECURITY] Incident de sécurité signalé à l'API."),
                SizeIs(1));
}

TEST_F(Tasks, LegacyLayoutIsReturnedAndDeleted) {
    give_vault_key();
    // A plain legacy file at the derived path (zone/ab/cd/id.blob), the task naming no path.
    write_file(storage_root() / "france/ab/cd/abcdef.blob", "ancien blob");
    // A segmented manifest with its segment folder.
    write_file(storage_root() / "france/gros/g1/1.part", "aaa");
    // The three parts differ in letter and in length, so a missing, repeated or misplaced part
    // changes the assembled text.
    write_file(storage_root() / "france/gros/g1/2.part", "bbbb");
    write_file(storage_root() / "france/gros/g1/3.part", "cc");
    write_file(storage_root() / "france/gros/g1.manifest.json",
               Json{{"format", "segmented_blob_v1"},
                    {"segments",
                     {"france/gros/g1/1.part", "france/gros/g1/2.part", "france/gros/g1/3.part"}}}
                   .dump());

    long long id = queue("recuperer_blob", "abcdef");
    // No store task came before this one, so the simulator is given the content here for its
    // verdict on the upload.
    sim_->model().set_blob_body(id, "ancien blob");
    ASSERT_TRUE(process());
    EXPECT_EQ(sim_->model().returned_blobs().at(0)["nom_fichier"], "abcdef.blob");
    EXPECT_EQ(sim_->model().returned_blobs().at(0)["verdict"], "ok");
    EXPECT_TRUE(fs::exists(storage_root() / "france/ab/cd/abcdef.blob"));  // never removed

    // The spaces around the path are intended: the manifest is found only if they are removed
    // before the lookup.
    id = queue("recuperer_blob", "g1", {{"chemin_relatif", " france/gros/g1.manifest.json "}});
    // The parts joined in the order of the manifest: "aaa", "bbbb" and "cc", nine bytes in all.
    sim_->model().set_blob_body(id, "aaabbbbcc");
    ASSERT_TRUE(process());
    EXPECT_EQ(sim_->model().returned_blobs().at(1)["verdict"], "ok");
    EXPECT_THAT(sim_->model().returned_blobs().at(1)["nom_fichier"].get<std::string>(),
                StartsWith("qvix-blob-"));
    EXPECT_THAT(temp_files_left(), IsEmpty());

    queue("supprimer_blob", "g1", {{"chemin_relatif", "france/gros/g1.manifest.json"}});
    ASSERT_TRUE(process());
    EXPECT_EQ(sim_->model().completed_tasks().back()["report"]["message"],
              "Blob segmenté supprimé depuis france/gros/g1.manifest.json.");
    EXPECT_FALSE(fs::exists(storage_root() / "france/gros/g1"));
    EXPECT_FALSE(fs::exists(storage_root() / "france/gros/g1.manifest.json"));

    // A plain file already gone is no error.
    queue("supprimer_blob", "abcdef");
    // The same deletion is queued twice. The first pass removes the file and the second finds
    // nothing, yet both must succeed, so a deletion that the platform sends again does no harm.
    queue("supprimer_blob", "abcdef");
    ASSERT_TRUE(process());
    ASSERT_TRUE(process());
    EXPECT_EQ(sim_->model().completed_tasks().back()["report"]["message"],
              "Blob supprimé depuis " +
                  (fs::path("france") / "ab" / "cd" / "abcdef.blob").string() + ".");
    EXPECT_FALSE(fs::exists(storage_root() / "france/ab/cd/abcdef.blob"));
}

// A legacy manifest may list a segment more than once; the copy it assembles for a return is
// bounded by the owner's limit (and the temporary directory's free space above the reserve)
// before anything is copied, so a manifest of a few KB cannot make a copy of hundreds of MiB.
TEST_F(Tasks, LegacyManifestsAssembleNoMoreThanTheOwnersLimit) {
    give_vault_key();
    // 0.1 GiB: 107374182 bytes, below this disk's free space, so the limit decides.
    save_node_config({{"storage_limit_gb", "0.1"}});
    // The assembled copy goes to the temporary directory, so the free space is measured there.
    // Twice the limit of 107374182 bytes is asked for on top of the reserve, so that the limit
    // remains the tighter bound.
    if (fs::space(temp_dir_).available < 2 * FREE_SPACE_RESERVE_BYTES + 2 * 107'374'182ULL) {
        GTEST_SKIP() << "too little free disk space here for the limit to be the bound";
    }
    const std::string segment = content_of(1048576, 9);
    write_file(storage_root() / "france/rep/s/1.part", segment);
    // Builds a manifest that names one and the same segment file the given number of times, so the
    // announced total grows while the disk holds a single 1 MiB part.
    const auto manifest_repeating = [](int times) {
        Json segments = Json::array();
        for (int i = 0; i < times; ++i) {
            segments.push_back("france/rep/s/1.part");
        }
        return Json{{"format", "segmented_blob_v1"}, {"segments", segments}}.dump();
    };
    write_file(storage_root() / "france/rep/r200.manifest.json", manifest_repeating(200));
    write_file(storage_root() / "france/rep/r3.manifest.json", manifest_repeating(3));
    // Guards the premise of the test: 200 entries of about 22 characters make roughly 4.4 KB, a
    // tiny manifest that stands for 200 MiB.
    ASSERT_LT(fs::file_size(storage_root() / "france/rep/r200.manifest.json"), 8192U);

    // 200 MiB from one segment of 1 MiB: refused, nothing copied or sent, nothing removed.
    long long id =
        queue("recuperer_blob", "r200", {{"chemin_relatif", "france/rep/r200.manifest.json"}});
    EXPECT_FALSE(process());
    ASSERT_THAT(sim_->model().failed_tasks(), SizeIs(1));
    // 200 * 1048576 = 209715200 bytes. Every mention of the segment counts towards the total, not
    // just the distinct files.
    EXPECT_EQ(sim_->model().failed_tasks().back()["report"]["erreur"],
              "Manifeste segmenté refusé: ses segments totalisent 209715200 octets et dépassent "
              "les 107374182 octets que permettent la limite de stockage et l'espace disque "
              "libre.");
    EXPECT_THAT(sim_->requests_to("/api/servers/tasks/" + std::to_string(id) + "/blob"), IsEmpty());
    EXPECT_THAT(temp_files_left(), IsEmpty());
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
    EXPECT_TRUE(fs::exists(storage_root() / "france/rep/r200.manifest.json"));
    EXPECT_EQ(fs::file_size(storage_root() / "france/rep/s/1.part"), segment.size());

    // A repeat within the bound is still assembled and returned whole.
    id = queue("recuperer_blob", "r3", {{"chemin_relatif", "france/rep/r3.manifest.json"}});
    // Three repeats come to 3 MiB, well within the limit. Naming a segment twice is therefore
    // accepted in itself; only the total is bounded.
    sim_->model().set_blob_body(id, segment + segment + segment);
    ASSERT_TRUE(process());
    ASSERT_THAT(sim_->model().returned_blobs(), SizeIs(1));
    EXPECT_EQ(sim_->model().returned_blobs()[0]["verdict"], "ok");
    EXPECT_EQ(sim_->model().returned_blobs()[0]["taille_octets"], 3 * segment.size());
    EXPECT_THAT(temp_files_left(), IsEmpty());
}

TEST_F(Tasks, PathsLeadingOutOfTheStorageRootOrIntoTheVaultAreRefused) {
    give_vault_key();
    // Gives the vault an index and a blob, so that the paths aimed at its folder below point at
    // something real that could be lost.
    queue_store("0000aaaa", "garde", nullptr);
    ASSERT_TRUE(process());
    write_file(work_dir_ / "secret.txt", "hors du stockage");
    // The manifest itself lies inside the storage root, but its segment resolves to the file just
    // above it. Checking the manifest's own path is not enough; each segment path has to be
    // checked as well.
    write_file(storage_root() / "france/evil.manifest.json",
               Json{{"format", "segmented_blob_v1"}, {"segments", {"../secret.txt"}}}.dump());

    // The rows cover a relative climb, an absolute path, a manifest whose segment leads out, a
    // climb hidden behind a valid folder, the vault's index and the storage root itself. Both
    // operations appear, since a return would disclose a file and a deletion would destroy it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"recuperer_blob", "../secret.txt"},
        {"recuperer_blob", (work_dir_ / "secret.txt").string()},
        {"recuperer_blob", "france/evil.manifest.json"},
        {"supprimer_blob", "france/../../secret.txt"},
        {"supprimer_blob", "france/evil.manifest.json"},
        {"supprimer_blob", ".qvix-vault/index.enc"},
        {"recuperer_blob", ".qvix-vault/index.enc"},
        {"supprimer_blob", "."},
    };
    for (const auto& [type, path] : cases) {
        SCOPED_TRACE(type + " " + path);
        // The vault holds no blob called zzzz. This matters because a vault that holds the
        // identifier takes precedence over the path, and the path would then not be tested.
        queue(type, "zzzz", {{"chemin_relatif", path}});
        EXPECT_FALSE(process());
        EXPECT_EQ(sim_->model().failed_tasks().back()["report"]["erreur"],
                  "Chemin de stockage invalide en dehors du répertoire autorisé.");
    }
    EXPECT_TRUE(fs::exists(work_dir_ / "secret.txt"));
    EXPECT_TRUE(fs::exists(storage_root() / "france/evil.manifest.json"));
    EXPECT_TRUE(open_vault().has_blob("0000aaaa"));
    EXPECT_THAT(sim_->model().returned_blobs(), IsEmpty());
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
    EXPECT_THAT(temp_files_left(), IsEmpty());
}

// No key is given: a path in the legacy layout can be looked up without the vault.
TEST_F(Tasks, MissingLegacyFileOnReturnIsAWarningIncident) {
    const long long id =
        queue("recuperer_blob", "abcd", {{"chemin_relatif", "france/ab/cd/abcd.blob"}});
    EXPECT_FALSE(process());

    const std::string expected =
        "Blob introuvable: " +
        (fs::canonical(storage_root()) / "france" / "ab" / "cd" / "abcd.blob").string();
    EXPECT_EQ(sim_->model().failed_tasks().at(0)["report"]["erreur"], expected);
    const Json event = sim_->model().security_events().at(0);
    // A missing file is reported one level below the critical of an altered one.
    EXPECT_EQ(event["niveau"], "warning");
    EXPECT_EQ(event["chemin_relatif"], "france/ab/cd/abcd.blob");
    EXPECT_EQ(event["tache_fichier_id"], id);
}

// Follows the transport through its states: never polled, up, failing with one text, failing with
// another, up again. The journal is expected to gain a line when the failure text changes or the
// channel recovers, not at every poll.
TEST_F(Tasks, PollFailuresSetTheTransportStatusAndJournalEachNewText) {
    EXPECT_EQ(runtime("last_transport_status"), "never");
    // process() returns false both when there is no task and when the poll fails, so its result
    // alone cannot tell the two apart; the status below does.
    EXPECT_FALSE(process());  // no task
    EXPECT_EQ(runtime("last_transport_status"), "ok");
    EXPECT_TRUE(client().connected.load());
    EXPECT_THAT(lines_with("[TRANSPORT]"), IsEmpty());  // a first success is silent

    platform_sim::SimAnswer broken;
    broken.status = 503;
    broken.body = R"({"detail":"maintenance"})";
    // script_always keeps giving this answer until clear_scripts(), which is needed here because
    // two polls in a row must fail in the same way.
    sim_->script_always("GET", kPollPath, broken);
    EXPECT_FALSE(process());
    EXPECT_FALSE(process());  // the same text again: no second line
    EXPECT_EQ(runtime("last_transport_status"), "error");
    EXPECT_FALSE(client().connected.load());
    const std::string error = runtime("last_transport_error").get<std::string>();
    EXPECT_THAT(error, HasSubstr("503"));
    // The same text is held in the stored state, in the client's own field and in the journal
    // line, and the three must agree.
    EXPECT_EQ(client().last_transport_error.get(), error);
    EXPECT_THAT(lines_with("[ERROR] [TRANSPORT] Transport en échec: " + error), SizeIs(1));

    platform_sim::SimAnswer not_json;
    not_json.body = "pas du json";
    sim_->clear_scripts();
    sim_->script_always("GET", kPollPath, not_json);
    EXPECT_FALSE(process());
    // The answer that is not JSON gives a new text and so a second line. The prefix is counted
    // without the text, so this total includes the line for the 503.
    EXPECT_THAT(lines_with("[ERROR] [TRANSPORT] Transport en échec: "), SizeIs(2));

    sim_->clear_scripts();
    EXPECT_FALSE(process());
    EXPECT_EQ(runtime("last_transport_status"), "ok");
    EXPECT_EQ(runtime("last_transport_error"), "");
    EXPECT_TRUE(client().connected.load());
    EXPECT_EQ(client().last_transport_error.get(), "");
    EXPECT_THAT(lines_with("[INFO] [TRANSPORT] Canal de transport rétabli."), SizeIs(1));
    // Failed polls concern the transport; no task was received, so the task counter does not move.
    EXPECT_EQ(runtime("task_failure_total"), 0);
}

TEST_F(Tasks, NullTaskChangesNoCounter) {
    platform_sim::SimAnswer nothing;
    // An explicit null in place of a task is a valid answer that means there is nothing to do. It
    // must not be taken for a malformed record, which would count as a failure.
    nothing.body = R"({"task":null})";
    sim_->script("GET", kPollPath, nothing);
    EXPECT_FALSE(process());
    EXPECT_EQ(runtime("last_transport_status"), "ok");
    EXPECT_EQ(runtime("task_success_total"), 0);
    EXPECT_EQ(runtime("task_failure_total"), 0);
}

TEST_F(Tasks, UnknownTypeFailsWithoutIncidentAndCountersFollowTheRun) {
    give_vault_key();
    // Holds the count after each pass, so that the whole run of three failures and a success is
    // compared in one expectation.
    std::vector<long long> consecutive;
    for (int i = 0; i < 3; ++i) {
        const long long id = queue("exploser", "abcd");
        EXPECT_FALSE(process());
        consecutive.push_back(runtime("consecutive_task_failures").get<long long>());
        EXPECT_EQ(sim_->model().failed_tasks().back()["report"]["erreur"],
                  "Type de tâche inconnu: exploser");
        EXPECT_THAT(lines_with("[ERROR] [TASK] Tâche #" + std::to_string(id) +
                               " exploser en échec: Type de tâche inconnu: exploser"),
                    SizeIs(1));
    }
    queue_store("5c5c5c5c", "ok", nullptr);
    EXPECT_TRUE(process());
    consecutive.push_back(runtime("consecutive_task_failures").get<long long>());

    // A success sets the consecutive count back to 0, while the total of failures stays at 3.
    EXPECT_THAT(consecutive, ElementsAre(1, 2, 3, 0));
    EXPECT_EQ(runtime("task_failure_total"), 3);
    EXPECT_EQ(runtime("task_success_total"), 1);
    EXPECT_THAT(sim_->model().security_events(), IsEmpty());
}

TEST_F(Tasks, LongErrorsAreCutToNineteenHundredCharactersInReportsOnly) {
    // 2500 characters, two bytes each: the cut counts characters, not bytes.
    std::string type;
    for (int i = 0; i < 2500; ++i) {
        type += "é";
    }
    // The leading word makes the difference to the test above: an unknown type called exploser
    // raises no incident, while this one, with "checksum" in its name and so in the error text,
    // raises a critical one. That lets the cut be checked in the incident as well as in the
    // report.
    type = "checksum" + type;
    queue(type, "abcd");
    EXPECT_FALSE(process());

    const std::string error = "Type de tâche inconnu: " + type;
    std::string cut;
    {
        // The first 1900 characters: 23 + 8 single characters of the prefix ("â" counts as one).
        std::size_t characters = 0;
        for (std::size_t i = 0; i < error.size() && characters < 1900;) {
            const auto lead = static_cast<unsigned char>(error[i]);
            // One or two bytes are enough here, because the text holds only ASCII and the two-byte
            // letters "é" and "â". The 1900 characters kept are 31 of the prefix and 1869 times
            // "é".
            const std::size_t length = lead < 0x80 ? 1 : 2;
            cut += error.substr(i, length);
            i += length;
            ++characters;
        }
    }
    EXPECT_EQ(sim_->model().failed_tasks().at(0)["report"]["erreur"], cut);
    EXPECT_EQ(sim_->model().security_events().at(0)["message"], cut);
    EXPECT_EQ(sim_->model().security_events().at(0)["niveau"], "critical");
    EXPECT_THAT(lines_with(error), SizeIs(1));  // the journal keeps it all
}

TEST_F(Tasks, FailureReportRefusedMarksTheTransportDown) {
    const long long id = queue("exploser", "abcd");
    platform_sim::SimAnswer refused;
    refused.status = 500;
    refused.body = R"({"detail":"panne"})";
    // The poll still succeeds and only the failure report is refused, so the transport error seen
    // below can come only from the report.
    sim_->script("POST", "/api/servers/tasks/" + std::to_string(id) + "/fail", refused);

    EXPECT_FALSE(process());

    EXPECT_EQ(runtime("last_transport_status"), "error");
    EXPECT_FALSE(client().connected.load());
    EXPECT_THAT(runtime("last_transport_error").get<std::string>(), HasSubstr("500"));
    EXPECT_THAT(lines_with("[ERROR] [TRANSPORT] Transport en échec: "), SizeIs(1));
    // The task counts as failed once, whether or not the platform accepted the report.
    EXPECT_EQ(runtime("task_failure_total"), 1);
}

TEST_F(Tasks, IncidentReportRefusedIsJournalledAndTheFailureStillReported) {
    sim_->script("POST", "/api/servers/security-events", answer_with(500, "{}"));
    // The missing file is what triggers an incident, and the scripted answer then refuses that
    // incident. Two failures are thus nested in one pass.
    queue("recuperer_blob", "abcd", {{"chemin_relatif", "nulle-part.blob"}});
    EXPECT_FALSE(process());
    EXPECT_THAT(lines_with("[ERROR] [SECURITY] Incident local détecté mais signalement API "
                           "impossible: "),
                SizeIs(1));
    // Sending the incident and reporting the failure are independent: if the first is refused, the
    // platform must still learn that the task failed.
    EXPECT_THAT(sim_->model().failed_tasks(), SizeIs(1));
}

TEST_F(Tasks, MalformedTaskRecordsFailCleanly) {
    // One record sent by the poll and what must follow from it. The reported field depends on the
    // id alone: with no usable id there is no address to send a failure report to.
    struct Case {
        const char* name;
        std::string poll_body;
        bool reported;  // a failure report reaches the platform
        std::string journal;
    };
    // The id is checked before the type, and the type before the blob identifier. An id of
    // "../heartbeat" would otherwise end up inside a request path. The journal shows a question
    // mark for an id that is not an integer but prints -4, which is refused all the same. A
    // payload that is not an object is ignored, so that row fails for its missing blob identifier.
    const std::vector<Case> cases = {
        {"not an object", R"({"task":"stocker"})", false,
         "Tâche #? inconnue en échec: Tâche invalide: un objet JSON est attendu."},
        {"no id", R"({"task":{"type_operation":"stocker_blob","identifiant_blob":"ab"}})", false,
         "Tâche #? stocker_blob en échec: Identifiant de tâche invalide."},
        {"id as a path", R"({"task":{"id":"../heartbeat","type_operation":"supprimer_blob"}})",
         false, "Tâche #? supprimer_blob en échec: Identifiant de tâche invalide."},
        {"negative id", R"({"task":{"id":-4,"type_operation":"supprimer_blob"}})", false,
         "Tâche #-4 supprimer_blob en échec: Identifiant de tâche invalide."},
        {"no type", R"({"task":{"id":901,"identifiant_blob":"ab"}})", true,
         "Tâche #901 inconnue en échec: Type de tâche absent."},
        {"type not text", R"({"task":{"id":902,"type_operation":["x"]}})", true,
         "Tâche #902 [\"x\"] en échec: Type de tâche inconnu: [\"x\"]"},
        {"store without blob id", R"({"task":{"id":903,"type_operation":"stocker_blob"}})", true,
         "Tâche #903 stocker_blob en échec: Identifiant de blob absent de la tâche."},
        {"blob id not text",
         R"({"task":{"id":904,"type_operation":"stocker_blob","identifiant_blob":{"a":1}}})", true,
         "Tâche #904 stocker_blob en échec: Identifiant de blob invalide."},
        {"payload not an object",
         R"({"task":{"id":905,"type_operation":"supprimer_blob","payload":"x"}})", true,
         "Tâche #905 supprimer_blob en échec: Identifiant de blob absent de la tâche."},
    };
    long long failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t reports = sim_->requests().size();
        platform_sim::SimAnswer answer;
        answer.body = c.poll_body;
        sim_->script("GET", kPollPath, answer);
        // The model queued none of these tasks and does not know their ids, so the answer to the
        // failure report has to be scripted.
        if (c.reported) {
            const Json task = Json::parse(c.poll_body)["task"];
            sim_->script(
                "POST",
                "/api/servers/tasks/" + std::to_string(task["id"].get<long long>()) + "/fail",
                answer_with(200, "{}"));
        }
        EXPECT_FALSE(process());
        // Every malformed record counts as one failed task, including those that cannot be
        // reported.
        EXPECT_EQ(runtime("task_failure_total"), ++failures);
        EXPECT_THAT(lines_with("[ERROR] [TASK] " + c.journal), SizeIs(1));
        // Only the poll, plus the failure report when the task can be named.
        EXPECT_EQ(sim_->requests().size(), reports + (c.reported ? 2 : 1));
    }
    // The polls themselves were answered properly, so a bad record is a task failure and leaves
    // the transport up.
    EXPECT_EQ(runtime("last_transport_status"), "ok");
}

}  // namespace
}  // namespace tunnel_client
