// The platform model answering the node's requests directly, without HTTP: provisioning and
// tokens, pairing, earnings, profile, the task loop with blob checks, withdrawal, update files,
// and malformed requests.
#include "platform_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/json_values.hpp"
#include "updater/release_signature.hpp"

namespace platform_sim {
namespace {

using support::Json;
using ::testing::HasSubstr;

// The token a node that has none yet presents. quiet_options puts the same text into the model, so
// a heartbeat carrying it provisions the node, or rotates its token if the node is already known.
constexpr const char* kBootstrap = "bootstrap-test-token";
// The model tells nodes apart by MAC address, so requests that leave the address at this default
// all speak for one and the same node.
constexpr const char* kMac = "aa:bb:cc:dd:ee:01";

// Lower-case hexadecimal SHA-256, the form the model uses in checksum_blob_sha256 and in the
// sha256 of returned blobs. Letter case matters, because the tests compare these texts directly.
std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest reports through length how many bytes it wrote; the buffer is sized for the
    // largest digest, so only the first length bytes may be read. For SHA-256 that is 32 bytes, or
    // 64 characters of text.
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first: byte 0xa7 gives kDigits[10] and then kDigits[7], so "a7".
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0x0f]);
    }
    return text;
}

// Number of bytes a padded Base64 text decodes to, or -1 when it is not Base64.
int base64_decoded_size(const std::string& text) {
    // Decoding turns 4 characters into 3 bytes, so a buffer as long as the text is always large
    // enough.
    std::vector<unsigned char> out(text.size());
    int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
    // EVP_DecodeBlock answers -1 for text that is not Base64, which must be caught before the
    // padding is subtracted.
    if (size < 0) {
        return -1;
    }
    // EVP_DecodeBlock counts padding as decoded bytes: "QQ==" reports 3 although it holds 1. The
    // double sign has to be tested first, since such a text also ends with a single one.
    if (text.ends_with("==")) {
        return size - 2;
    }
    return text.ends_with("=") ? size - 1 : size;
}

// An empty text passes too, as it holds no wrong character, so a caller that needs a certain
// length checks it separately.
bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Settings for tests that want full control: with generation off, a poll hands out nothing but
// what the test queued. Two replicas make a withdrawal take exactly two heartbeats after its
// request, which the withdrawal tests count on.
PlatformModelOptions quiet_options() {
    PlatformModelOptions options;
    options.bootstrap_token = kBootstrap;
    options.generate_tasks = false;
    options.relocation_minimum_replicas = 2;
    return options;
}

// Holds one fresh model per test and builds the requests a node would send, handing them straight
// to handle(). The request builders are static and touch no model, so tests that make a model of
// their own with other options can use them as well.
class PlatformModelTest : public ::testing::Test {
  protected:
    // The options are a parameter so that a derived fixture can choose its own; GeneratedTasksTest
    // passes a set with task generation switched on.
    explicit PlatformModelTest(PlatformModelOptions options = quiet_options())
        : model_(std::move(options)) {}

    // The node's MAC address is not added here: a POST carries it as adresse_mac inside the JSON
    // body, whereas get() puts it in the query.
    static RecordedRequest post(const std::string& path, const Json& body,
                                const std::string& token) {
        return post_raw(path, body.dump(), token);
    }

    // Takes the body as plain text rather than as Json, which lets the malformed-body test send
    // text that no Json value could produce.
    static RecordedRequest post_raw(const std::string& path, std::string body,
                                    const std::string& token) {
        RecordedRequest request;
        request.method = "POST";
        request.path = path;
        request.body = std::move(body);
        request.bearer_token = token;
        // The software offer test expects this host and port in the absolute update_url, so
        // changing it here means changing that expectation too.
        request.host = "127.0.0.1:8443";
        return request;
    }

    // The MAC address travels in the query, because a GET has no body to hold it. Tests also start
    // from this request and then overwrite the method, which keeps the token and the query in
    // place.
    static RecordedRequest get(const std::string& path, const std::string& token,
                               const std::string& mac = kMac) {
        RecordedRequest request;
        request.method = "GET";
        request.path = path;
        request.query.emplace("adresse_mac", mac);
        request.bearer_token = token;
        request.host = "127.0.0.1:8443";
        return request;
    }

    // The answer's JSON body; fails the test when the answer is not JSON.
    static Json json_of(const SimAnswer& answer) {
        EXPECT_EQ(answer.content_type, "application/json");
        // With exceptions turned off, parse marks bad text as discarded instead of throwing, so
        // the failure shows up as a failed expectation. EXPECT does not stop the test: the caller
        // still receives the discarded value.
        Json parsed = Json::parse(answer.body, nullptr, false);
        // The body is not printed: heartbeat answers carry secrets.
        EXPECT_FALSE(parsed.is_discarded());
        return parsed;
    }

    // A null pairing code stands for a node that sends none. The software version given here is
    // also what the model offers back until a test sets another offer.
    static Json heartbeat_body(const Json& pairing_code = nullptr, const std::string& mac = kMac) {
        return Json{{"nom", "noeud-test"},
                    {"hote", "hote-test"},
                    {"port", nullptr},
                    {"commentaire", nullptr},
                    {"repertoire_stockage", "/srv/quarvix"},
                    {"zone_stockage", "france"},
                    {"limite_stockage_go", 100},
                    {"ram_go", 8},
                    {"cpu_threads", 4},
                    {"adresse_mac", mac},
                    {"espace_libre_go", 250},
                    {"score_sante", 90},
                    {"version_logiciel", "1.1.0"},
                    {"code_association", pairing_code},
                    {"heartbeat_interval_secondes", 30}};
    }

    // Sends one real heartbeat, so calling it just to read a value also changes the model: it is
    // counted, it earns money for a linked node, and it moves a requested withdrawal one step on.
    // Tests that check exact totals must count every call, including the one inside provision().
    Json heartbeat(const std::string& token, const Json& pairing_code = nullptr,
                   const std::string& mac = kMac) {
        SimAnswer answer =
            model_.handle(post("/api/servers/heartbeat", heartbeat_body(pairing_code, mac), token));
        EXPECT_EQ(answer.status, 200);
        return json_of(answer);
    }

    // Provisions the node and returns its server token.
    std::string provision(const Json& pairing_code = nullptr) {
        // Only a heartbeat with the bootstrap token brings server_auth back. If it were missing,
        // get<std::string>() would throw on the null value and fail the test here. A second call
        // for the same node rotates the token and makes the one returned earlier useless.
        Json answer = heartbeat(kBootstrap, pairing_code);
        return answer["server_auth"]["issued_token"].get<std::string>();
    }

    // Hands out the next task, or null when there is none. Polling is not a plain read: a task
    // still open from the previous poll is abandoned by it.
    Json poll(const std::string& token) {
        SimAnswer answer = model_.handle(get("/api/servers/tasks/next", token));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json_of(answer)["task"];
    }

    SimAnswer complete(long long task_id, const Json& fields, const std::string& token) {
        // The address is set first and the caller's fields are merged over it, so a field named
        // adresse_mac in the report would replace the default.
        Json body = Json{{"adresse_mac", kMac}};
        body.update(fields);
        return model_.handle(
            post("/api/servers/tasks/" + std::to_string(task_id) + "/complete", body, token));
    }

    // Sends the bytes as a multipart upload. It starts from get() so that the MAC address stays in
    // the query, then turns the request into a POST. The part has to be named "blob"; under
    // another name the model answers 400.
    SimAnswer upload(long long task_id, const std::string& bytes, const std::string& token) {
        RecordedRequest request =
            get("/api/servers/tasks/" + std::to_string(task_id) + "/blob", token);
        request.method = "POST";
        request.parts.push_back(
            RecordedPart{"blob", "objet.bin", "application/octet-stream", bytes});
        return model_.handle(request);
    }

    // Each call is a heartbeat of its own, so during a withdrawal two calls in a row may well give
    // different answers.
    Json lifecycle_after_heartbeat(const std::string& token) {
        return heartbeat(token)["lifecycle"];
    }

    PlatformModel model_;
};

// --- Provisioning and tokens ---------------------------------------------------------------

TEST_F(PlatformModelTest, FirstHeartbeatProvisionsTokenAndVaultKeyThenKeepsThem) {
    // The bootstrap heartbeat is the only one here that issues a token. The second heartbeat uses
    // that token and must get the same vault key and server id, but no server_auth block.
    Json first = heartbeat(kBootstrap);
    ASSERT_TRUE(first.contains("server_auth"));
    const Json& auth = first["server_auth"];
    std::string token = auth["issued_token"].get<std::string>();
    // The length is checked apart from the alphabet, because is_lower_hex says nothing about how
    // long the text is.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(is_lower_hex(token));
    EXPECT_TRUE(auth["server_id"].is_number_integer());
    EXPECT_EQ(auth["server_id"], first["server_id"]);
    EXPECT_THAT(auth["issued_at"].get<std::string>(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    std::string key = first["vault"]["key"].get<std::string>();
    // A 32-byte key is 44 Base64 characters ending in one "=": the decoder reports 33 bytes, and
    // one is taken off for the padding.
    EXPECT_EQ(base64_decoded_size(key), 32);
    EXPECT_TRUE(model_.accepts_token(token));

    Json second = heartbeat(token);
    EXPECT_FALSE(second.contains("server_auth"));
    // Secrets are compared without being printed.
    EXPECT_TRUE(second["vault"]["key"] == key);
    EXPECT_EQ(second["server_id"], first["server_id"]);
    // Two heartbeats but one token: a heartbeat with an issued token renews nothing.
    EXPECT_EQ(model_.stats().tokens_issued, 1);
    EXPECT_EQ(model_.stats().heartbeats, 2);
}

// A node that comes back with only the bootstrap token gets a new server token under its old
// identity. The old token stops working at once, while the server id and the vault key stay as
// they were.
TEST_F(PlatformModelTest, BootstrapHeartbeatOfAProvisionedNodeRotatesItsToken) {
    Json first = heartbeat(kBootstrap);
    std::string old_token = first["server_auth"]["issued_token"].get<std::string>();

    Json after_restart = heartbeat(kBootstrap);
    std::string new_token = after_restart["server_auth"]["issued_token"].get<std::string>();
    EXPECT_TRUE(new_token != old_token);
    EXPECT_EQ(after_restart["server_id"], first["server_id"]);
    // The vault on disk stays readable: the key never changes.
    EXPECT_TRUE(after_restart["vault"]["key"] == first["vault"]["key"]);
    EXPECT_FALSE(model_.accepts_token(old_token));
    EXPECT_TRUE(model_.accepts_token(new_token));
    // The replaced token is also refused by a real request, not just by accepts_token.
    EXPECT_EQ(model_.handle(post("/api/servers/heartbeat", heartbeat_body(), old_token)).status,
              401);
}

TEST_F(PlatformModelTest, NodesAreKeptApartByMacAddress) {
    // Both nodes use the same bootstrap token, so the address in the body is the only thing that
    // sets them apart.
    Json first = heartbeat(kBootstrap, nullptr, "aa:aa:aa:aa:aa:01");
    Json other = heartbeat(kBootstrap, nullptr, "aa:aa:aa:aa:aa:02");
    EXPECT_NE(first["server_id"], other["server_id"]);
    EXPECT_TRUE(first["vault"]["key"] != other["vault"]["key"]);
    // Provisioning the second node did not revoke the first one's token.
    EXPECT_TRUE(model_.accepts_token(first["server_auth"]["issued_token"].get<std::string>()));
}

TEST_F(PlatformModelTest, AcceptsOnlyTheBootstrapTokenAndIssuedTokens) {
    // The node is provisioned before the table is built because two of the cases are made from its
    // token. Reading the profile with the bootstrap token in the first case does not rotate that
    // token; only a heartbeat does, so the "issued" case still holds after it.
    std::string issued = provision();
    struct Case {
        const char* name;
        std::string token;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"bootstrap", kBootstrap, true},
        {"issued", issued, true},
        {"empty", "", false},
        {"unknown", "0123456789abcdef", false},
        {"bootstrap with suffix", std::string(kBootstrap) + "x", false},
        {"bootstrap prefix", std::string(kBootstrap).substr(0, 5), false},
        {"issued in capitals",
         [&] {
             std::string upper = issued;
             for (char& c : upper) {
                 // The cast to unsigned char is needed because std::toupper has undefined
                 // behaviour for negative values, which a plain char may have.
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             return upper;
         }(),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model_.accepts_token(c.token), c.accepted) << c.name;
        // Asks the same question through a request: the profile needs a token but no particular
        // state, so the status depends on the token alone. A refusal must still have a JSON object
        // as its body.
        SimAnswer answer = model_.handle(get("/api/servers/profile", c.token));
        EXPECT_EQ(answer.status, c.accepted ? 200 : 401) << c.name;
        EXPECT_TRUE(json_of(answer).is_object()) << c.name;
    }
}

TEST(PlatformModelTokens, AnEmptyBootstrapTokenIsNeverAccepted) {
    // Uses default options instead of quiet_options(), so no test has put a bootstrap token in
    // place. A non-empty guess must fail on such a model as well.
    PlatformModel model(PlatformModelOptions{});
    EXPECT_FALSE(model.accepts_token(""));
    EXPECT_FALSE(model.accepts_token("anything"));
}

// --- Pairing and earnings ------------------------------------------------------------------

TEST_F(PlatformModelTest, PairingCodeLinksOrIsRefused) {
    struct Case {
        Json code;
        const char* status;
        bool linked;
    };
    // In this table a code that starts with X is refused, and the letter after it picks the
    // reason: U for used, E for expired, C for conflict, anything else for invalid. The other two
    // codes link the node, in capitals or in small letters.
    const std::vector<Case> cases = {
        {nullptr, "unlinked", false}, {"ABC123", "linked", true},   {"abc123", "linked", true},
        {"XU1234", "used", false},    {"XE1234", "expired", false}, {"XC1234", "conflict", false},
        {"X12345", "invalid", false},
    };
    for (const auto& c : cases) {
        // Each case gets its own model, because a link made by one case would still be there for
        // the next one and the account block would then appear where it should not.
        PlatformModel model(quiet_options());
        SimAnswer answer =
            model.handle(post("/api/servers/heartbeat", heartbeat_body(c.code), kBootstrap));
        Json body = json_of(answer);
        SCOPED_TRACE(c.code.dump());
        EXPECT_EQ(body["pairing"]["status"], c.status);
        EXPECT_EQ(body.contains("account"), c.linked);
        if (c.linked) {
            EXPECT_EQ(
                body["account"],
                (Json{{"user_id", 1001}, {"pseudo", "demo"}, {"courriel", "demo@example.test"}}));
        }
        // A null code leaves the node unlinked without refusing anything, so no message is asked
        // for in that case.
        if (!c.linked && !c.code.is_null()) {
            // The node shows a refusal's message to its owner: it must say something.
            EXPECT_FALSE(body["pairing"]["message"].get<std::string>().empty());
        }
    }
}

TEST_F(PlatformModelTest, LinkOutlivesThePairingCode) {
    // The code is sent once, in the provisioning heartbeat. The next heartbeat sends null and must
    // still report the node as linked.
    std::string token = provision("ABC123");
    Json later = heartbeat(token);
    EXPECT_EQ(later["pairing"]["status"], "linked");
    EXPECT_EQ(later["account"]["pseudo"], "demo");

    // A refused code later does not undo the link.
    Json refused = heartbeat(token, "X999");
    // The pairing status answers the code just sent, while the account block shows the lasting
    // link. The two can therefore disagree in one answer.
    EXPECT_EQ(refused["pairing"]["status"], "invalid");
    EXPECT_TRUE(refused.contains("account"));
}

TEST_F(PlatformModelTest, EarningsGrowWhileLinkedOnly) {
    // Provisioned without a code, so the first two heartbeats come from an unlinked node and must
    // leave the total at 0.
    std::string token = provision();
    Json unlinked = heartbeat(token)["earnings"];
    EXPECT_EQ(unlinked["total_centimes"], 0);
    EXPECT_TRUE(unlinked["last_gain_at"].is_null());

    // The code is sent with this heartbeat only; the ones in the loop carry none and must still
    // add to the total. The estimate may run ahead of the confirmed total but never fall behind
    // it.
    long long previous = heartbeat(token, "ABC123")["earnings"]["total_centimes"];
    for (int i = 0; i < 3; ++i) {
        Json earnings = heartbeat(token)["earnings"];
        long long total = earnings["total_centimes"];
        EXPECT_GT(total, previous);
        EXPECT_TRUE(earnings["today_centimes"].is_number_integer());
        EXPECT_GE(earnings["estimated_total_centimes"].get<long long>(), total);
        EXPECT_TRUE(earnings["last_gain_at"].is_string());
        previous = total;
    }
}

// --- Software offer ------------------------------------------------------------------------

TEST_F(PlatformModelTest, SoftwareOfferDefaultsToTheNodeVersionAndCanBeChanged) {
    std::string token = provision();
    // No offer has been set yet, so both versions repeat the 1.1.0 that heartbeat_body() reports,
    // and the node sees nothing newer than itself.
    Json software = heartbeat(token)["software"];
    EXPECT_EQ(software["latest_version"], "1.1.0");
    EXPECT_EQ(software["minimum_version"], "1.1.0");
    EXPECT_TRUE(software["checked_at"].is_string());

    // The offer holds only a path for the manifest; the node gets a full https address made with
    // the host of its own request. The new offer takes effect from the next heartbeat on.
    model_.set_software_offer(SoftwareOffer{"1.2.0", "", "/updates/manifest.json", "Corrections."});
    software = heartbeat(token)["software"];
    EXPECT_EQ(software["latest_version"], "1.2.0");
    EXPECT_EQ(software["minimum_version"], "1.2.0");
    EXPECT_EQ(software["update_url"], "https://127.0.0.1:8443/updates/manifest.json");
    EXPECT_EQ(software["release_notes"], "Corrections.");
}

// --- Profile -------------------------------------------------------------------------------

TEST_F(PlatformModelTest, ProfileRoundTrip) {
    std::string token = provision();
    // A node that never saved a profile gets an empty object, not null and not an error.
    EXPECT_EQ(json_of(model_.handle(get("/api/servers/profile", token))),
              (Json{{"profile", Json::object()}}));

    Json update = {{"nom", "Mon serveur"},           {"commentaire", "salle 2"},
                   {"repertoire_stockage", "/data"}, {"zone_stockage", "france"},
                   {"limite_stockage_go", 500},      {"adresse_mac", kMac}};
    SimAnswer answer = model_.handle(post("/api/servers/profile", update, token));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // adresse_mac is absent on purpose: it tells the model whose profile to change and is not kept
    // as part of it.
    const Json expected = {{"nom", "Mon serveur"},
                           {"repertoire_stockage", "/data"},
                           {"limite_stockage_go", 500},
                           {"commentaire", "salle 2"},
                           {"zone_stockage", "france"}};
    EXPECT_EQ(json_of(answer)["profile"], expected);
    EXPECT_EQ(json_of(model_.handle(get("/api/servers/profile", token)))["profile"], expected);

    // Null clears a member; a member left out keeps its value.
    answer = model_.handle(
        post("/api/servers/profile", {{"commentaire", nullptr}, {"adresse_mac", kMac}}, token));
    Json profile = json_of(answer)["profile"];
    EXPECT_TRUE(profile["commentaire"].is_null());
    EXPECT_EQ(profile["nom"], "Mon serveur");

    // Another node has its own profile.
    Json other =
        json_of(model_.handle(get("/api/servers/profile", kBootstrap, "aa:00:00:00:00:99")));
    EXPECT_EQ(other["profile"], Json::object());
}

// These bodies are sound JSON with unusable values, so the answer is 422; text that cannot be read
// as a JSON object gets 400 instead. The storage limit must be a whole number that is not
// negative, which rules out "beaucoup", -5 and 1.5.
TEST_F(PlatformModelTest, ProfileUpdateRefusesValuesOfTheWrongType) {
    std::string token = provision();
    const std::vector<Json> bodies = {
        {{"limite_stockage_go", "beaucoup"}}, {{"limite_stockage_go", -5}},
        {{"limite_stockage_go", 1.5}},        {{"nom", 12}},
        {{"zone_stockage", Json::array()}},
    };
    for (const auto& body : bodies) {
        SimAnswer answer = model_.handle(post("/api/servers/profile", body, token));
        EXPECT_EQ(answer.status, 422) << body.dump();
        EXPECT_TRUE(json_of(answer).contains("detail"));
    }
    // No refused update may leave a trace: the profile is still empty after all of them.
    EXPECT_EQ(json_of(model_.handle(get("/api/servers/profile", token)))["profile"],
              Json::object());
}

// --- Tasks and blobs -----------------------------------------------------------------------

class PlatformModelTaskTest : public PlatformModelTest {
  protected:
    // Starts every task test with a provisioned and linked node. The link matters to the earnings
    // test, and this heartbeat already counts as one gain.
    void SetUp() override { token_ = provision("ABC123"); }

    // Queues and hands out a store task for `blob_id`, then confirms it; returns the task id.
    long long store_blob(const std::string& blob_id, const std::string& bytes) {
        // The order of the steps is fixed: queue_task gives the id that set_blob_body needs, and a
        // task must have been handed out by a poll before its completion is accepted. The poll
        // must return this very task, so nothing else may be waiting in the queue.
        long long id =
            model_.queue_task({{"type_operation", "stocker_blob"},
                               {"identifiant_blob", blob_id},
                               {"payload", {{"checksum_blob_sha256", sha256_hex(bytes)}}}});
        model_.set_blob_body(id, bytes);
        Json task = poll(token_);
        EXPECT_EQ(task["id"], id);
        SimAnswer download =
            model_.handle(get("/api/servers/tasks/" + std::to_string(id) + "/blob", token_));
        EXPECT_EQ(download.status, 200);
        EXPECT_EQ(download.content_type, "application/octet-stream");
        EXPECT_EQ(download.body, bytes);
        // The reported size has to match the blob body, or the model refuses the confirmation.
        // Once this succeeds, the model has a checksum to hold later returns of the blob against.
        SimAnswer done = complete(id,
                                  {{"chemin_relatif", "vault://" + blob_id},
                                   {"taille_octets", bytes.size()},
                                   {"checksum_blob_sha256", sha256_hex(bytes)},
                                   {"message", "Blob stocké dans le coffre local."}},
                                  token_);
        EXPECT_EQ(done.status, 200) << done.body;
        return id;
    }

    // Queues a task and polls it, leaving it open for the caller to close. It suits returns and
    // deletions, whose payload names the vault path; a store task needs a checksum and a body,
    // which store_blob() supplies.
    long long hand_out(const std::string& type, const std::string& blob_id) {
        long long id = model_.queue_task({{"type_operation", type},
                                          {"identifiant_blob", blob_id},
                                          {"payload", {{"chemin_relatif", "vault://" + blob_id}}}});
        EXPECT_EQ(poll(token_)["id"], id);
        return id;
    }

    std::string token_;
};

TEST_F(PlatformModelTaskTest, StoreThenReturnChecksTheUploadedBlob) {
    const std::string bytes(3000, 'q');
    long long store_id = store_blob("blob-1", bytes);
    ASSERT_EQ(model_.completed_tasks().size(), 1u);
    EXPECT_EQ(model_.completed_tasks()[0]["task"]["id"], store_id);
    EXPECT_EQ(model_.completed_tasks()[0]["report"]["chemin_relatif"], "vault://blob-1");

    // The changed copy has the same length as the original, so a check of the size alone would let
    // it through; only the checksum reveals it.
    std::string flipped = bytes;
    flipped[1234] = 'r';
    struct Case {
        const char* name;
        std::string uploaded;
        int status;
        const char* verdict;
    };
    // The intact blob comes last, which also shows that earlier corrupt returns did not make the
    // model forget what it expects.
    const std::vector<Case> cases = {
        {"one byte changed", flipped, 422, "corrompu"},
        {"truncated", bytes.substr(0, 2999), 422, "corrompu"},
        {"empty", "", 422, "corrompu"},
        {"identical", bytes, 200, "ok"},
    };
    for (const auto& c : cases) {
        // Every case needs a task of its own. After a corrupt upload the completion is refused and
        // the task stays open; the poll inside hand_out() for the next case then abandons it.
        long long id = hand_out("recuperer_blob", "blob-1");
        SimAnswer answer = upload(id, c.uploaded, token_);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_TRUE(json_of(answer).is_object()) << c.name;
        EXPECT_EQ(model_.returned_blobs().back()["verdict"], c.verdict) << c.name;
        EXPECT_EQ(model_.returned_blobs().back()["sha256"], sha256_hex(c.uploaded)) << c.name;
        // A return is confirmed only once a sound blob arrived.
        EXPECT_EQ(complete(id, {{"chemin_relatif", "vault://blob-1"}}, token_).status,
                  c.status == 200 ? 200 : 422)
            << c.name;
    }
    PlatformModelStats stats = model_.stats();
    EXPECT_EQ(stats.blobs_returned_corrupt, 3);
    EXPECT_EQ(stats.blobs_returned_ok, 1);
}

TEST_F(PlatformModelTaskTest, DeletedBlobIsNoLongerHeldByTheNode) {
    store_blob("blob-2", "contenu");
    long long delete_id = hand_out("supprimer_blob", "blob-2");
    EXPECT_EQ(complete(delete_id, {{"chemin_relatif", "vault://blob-2"}, {"message", "ok"}}, token_)
                  .status,
              200);

    // Nothing is left to check a return of that blob against.
    long long return_id = hand_out("recuperer_blob", "blob-2");
    // With the deletion confirmed the model has dropped its checksum, so it accepts the upload but
    // marks it unverified. It is counted apart from both the sound and the corrupt returns.
    EXPECT_EQ(upload(return_id, "contenu", token_).status, 200);
    EXPECT_EQ(model_.returned_blobs().back()["verdict"], "non_verifie");
    EXPECT_EQ(model_.stats().blobs_returned_unchecked, 1);
}

TEST_F(PlatformModelTaskTest, StoreConfirmationWithAnotherSizeIsRefusedAndTaskStaysOpen) {
    const std::string bytes = "0123456789";
    long long id = model_.queue_task({{"type_operation", "stocker_blob"},
                                      {"identifiant_blob", "blob-3"},
                                      {"payload", {{"checksum_blob_sha256", sha256_hex(bytes)}}}});
    model_.set_blob_body(id, bytes);
    // The task must be handed out first: a report on a task that is still queued gets 409, which
    // would hide the size check. The blob itself is never downloaded here, and the model does not
    // require it.
    poll(token_);
    // Tries one byte too many for a 10-byte blob, then a text, then null. The same id is used each
    // time, which works only because a refused confirmation does not close the task; the correct
    // size afterwards is accepted.
    for (const Json& size : {Json(11), Json("dix"), Json(nullptr)}) {
        EXPECT_EQ(
            complete(id, {{"chemin_relatif", "vault://blob-3"}, {"taille_octets", size}}, token_)
                .status,
            422)
            << size.dump();
    }
    EXPECT_EQ(
        complete(id, {{"chemin_relatif", "vault://blob-3"}, {"taille_octets", 10}}, token_).status,
        200);
}

TEST_F(PlatformModelTaskTest, ReportsOnFinishedOrUnknownTasksAreRefused) {
    long long id = hand_out("supprimer_blob", "blob-4");
    SimAnswer failed =
        model_.handle(post("/api/servers/tasks/" + std::to_string(id) + "/fail",
                           {{"adresse_mac", kMac}, {"erreur", "Disque plein"}}, token_));
    EXPECT_EQ(failed.status, 200);
    ASSERT_EQ(model_.failed_tasks().size(), 1u);
    EXPECT_EQ(model_.failed_tasks()[0]["report"]["erreur"], "Disque plein");
    EXPECT_EQ(model_.failed_tasks()[0]["task"]["type_operation"], "supprimer_blob");
    EXPECT_EQ(model_.stats().tasks_failed, 1);

    // The model knows this task but has already closed it, hence 409. An id it has never seen,
    // such as 999, gives 404.
    EXPECT_EQ(complete(id, {{"chemin_relatif", "x"}}, token_).status, 409);
    EXPECT_EQ(complete(999, {{"chemin_relatif", "x"}}, token_).status, 404);
    // Queued but not yet polled, so the node cannot know about it: the model answers 409 as it
    // does for a finished task.
    long long never_handed = model_.queue_task({{"type_operation", "supprimer_blob"}});
    EXPECT_EQ(complete(never_handed, {{"chemin_relatif", "x"}}, token_).status, 409);
    EXPECT_EQ(model_.handle(get("/api/servers/tasks/999/blob", token_)).status, 404);
}

TEST_F(PlatformModelTaskTest, QueuedTasksComeOutInOrderWithTheirOwnIds) {
    EXPECT_TRUE(poll(token_).is_null());
    // An id given by the test is kept, and the one the model picks for the next task must not
    // collide with it.
    long long first = model_.queue_task({{"id", 500}, {"type_operation", "supprimer_blob"}});
    long long second = model_.queue_task({{"type_operation", "recuperer_blob"}});
    EXPECT_EQ(first, 500);
    EXPECT_NE(second, first);
    // Queuing a second task under id 500 throws, and so does giving a body to an unknown id. The
    // failed call leaves nothing in the queue, as the polls below find exactly two tasks.
    EXPECT_THROW(model_.queue_task({{"id", 500}}), std::invalid_argument);
    EXPECT_THROW(model_.set_blob_body(4242, "x"), std::invalid_argument);

    Json task = poll(token_);
    EXPECT_EQ(task["id"], 500);
    // The id must also be the first member of the task as it is handed out.
    EXPECT_EQ(task.begin().key(), "id");
    EXPECT_EQ(poll(token_)["id"], second);
    EXPECT_TRUE(poll(token_).is_null());
    // Only polls that return a task are counted as issued; the two empty ones are not.
    EXPECT_EQ(model_.stats().tasks_issued, 2);
}

TEST_F(PlatformModelTaskTest, CompletedTasksEarnMoney) {
    // With the heartbeat in SetUp this is the second gain, so before is 2. The stored blob adds 5
    // and the next heartbeat 1, which makes 8.
    long long before = heartbeat(token_)["earnings"]["total_centimes"];
    store_blob("blob-5", "abc");
    Json earnings = heartbeat(token_)["earnings"];
    // One heartbeat's gain plus the task's.
    EXPECT_EQ(earnings["total_centimes"].get<long long>(), before + 1 + 5);
}

TEST_F(PlatformModelTaskTest, SecurityEventsAreRecordedAsReceived) {
    // The event mixes a null member, a number and a nested object, and the recorded copy must
    // equal it in full, so the model may neither drop nor add members.
    Json event = {{"adresse_mac", kMac},
                  {"niveau", "critical"},
                  {"type_incident", "integrite_blob"},
                  {"message", "Le checksum du blob reçu ne correspond pas au checksum attendu."},
                  {"type_operation", "stocker_blob"},
                  {"tache_fichier_id", 7},
                  {"identifiant_blob", "b"},
                  {"chemin_relatif", nullptr},
                  {"details", {{"source", "server_node"}}}};
    SimAnswer answer = model_.handle(post("/api/servers/security-events", event, token_));
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(model_.security_events().size(), 1u);
    EXPECT_EQ(model_.security_events()[0], event);
    EXPECT_EQ(model_.stats().security_events, 1);
}

TEST_F(PlatformModelTaskTest, UploadWithoutBlobPartIsRefused) {
    long long id = hand_out("recuperer_blob", "blob-6");
    RecordedRequest request = get("/api/servers/tasks/" + std::to_string(id) + "/blob", token_);
    request.method = "POST";
    // The bytes are there but under the part name "fichier". The model looks for "blob", so this
    // counts as a faulty request and not as a corrupt blob.
    request.parts.push_back(RecordedPart{"fichier", "a.bin", "application/octet-stream", "x"});
    SimAnswer answer = model_.handle(request);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(json_of(answer).contains("detail"));
}

// A well-behaved node working through generated tasks: it keeps what it is asked to store and
// answers every return with the stored bytes. The model must only ask for blobs the node holds.
class GeneratedTasksTest : public PlatformModelTest {
  protected:
    // Zero idle polls means that every poll brings a task, and the low limit of four blobs soon
    // forces returns and deletions into the mix. The fixed seed makes the sequence the same on
    // each run.
    static PlatformModelOptions generating_options() {
        PlatformModelOptions options = quiet_options();
        options.generate_tasks = true;
        options.idle_polls_between_tasks = 0;
        options.min_blob_bytes = 100;
        options.max_blob_bytes = 5000;
        options.max_blobs_per_node = 4;
        options.seed = 7;
        return options;
    }
    GeneratedTasksTest() : PlatformModelTest(generating_options()) {}
};

TEST_F(GeneratedTasksTest, MixOfTasksOnlyTargetsBlobsTheNodeHolds) {
    EXPECT_TRUE(poll(kBootstrap).is_null()) << "no work before provisioning";
    std::string token = provision();
    // The test's own record of what the node holds, changed only by confirmed stores and
    // deletions. Each generated return or deletion is checked against it.
    std::map<std::string, std::string> held;  // blob id -> bytes
    std::map<std::string, int> seen;
    for (int round = 0; round < 60; ++round) {
        Json task = poll(token);
        ASSERT_TRUE(task.is_object());
        long long id = task["id"];
        std::string type = task["type_operation"];
        std::string blob_id = task["identifiant_blob"];
        ++seen[type];
        if (type == "stocker_blob") {
            SimAnswer download =
                model_.handle(get("/api/servers/tasks/" + std::to_string(id) + "/blob", token));
            ASSERT_EQ(download.status, 200);
            EXPECT_GE(download.body.size(), 100u);
            EXPECT_LE(download.body.size(), 5000u);
            // Generated bodies have no set_blob_body behind them, so the checksum in the payload
            // is compared with the bytes actually served.
            EXPECT_EQ(task["payload"]["checksum_blob_sha256"], sha256_hex(download.body));
            held[blob_id] = download.body;
            ASSERT_EQ(complete(id,
                               {{"chemin_relatif", "vault://" + blob_id},
                                {"taille_octets", download.body.size()}},
                               token)
                          .status,
                      200);
        } else {
            // The assertion must come before held[blob_id] is read below: operator[] would
            // otherwise quietly add an empty entry for a blob that was never stored.
            ASSERT_TRUE(held.count(blob_id)) << type << " of a blob the node never stored";
            EXPECT_EQ(task["payload"]["chemin_relatif"], "vault://" + blob_id);
            if (type == "recuperer_blob") {
                ASSERT_EQ(upload(id, held[blob_id], token).status, 200);
            } else {
                ASSERT_EQ(type, "supprimer_blob");
                held.erase(blob_id);
            }
            // Each round closes its task, so the next poll abandons nothing and all 60 rounds end
            // up in tasks_completed. A return is confirmed after its upload, since the model
            // refuses it before.
            ASSERT_EQ(complete(id, {{"chemin_relatif", "vault://" + blob_id}}, token).status, 200);
        }
        EXPECT_LE(held.size(), 4u);
    }
    EXPECT_GT(seen["stocker_blob"], 0);
    EXPECT_GT(seen["recuperer_blob"], 0);
    EXPECT_GT(seen["supprimer_blob"], 0);
    PlatformModelStats stats = model_.stats();
    EXPECT_EQ(stats.blobs_returned_ok, seen["recuperer_blob"]);
    EXPECT_EQ(stats.blobs_returned_corrupt, 0);
    EXPECT_EQ(stats.tasks_completed, 60);
}

// With two idle polls between tasks, polls 1 and 2 are empty and 3 brings a task, then 4 and 5 are
// empty and 6 brings the next: "--T--T". The model is built locally because the fixture's own one
// runs with zero idle polls.
TEST_F(GeneratedTasksTest, IdlePollsSpaceOutGeneratedTasks) {
    PlatformModelOptions options = generating_options();
    options.idle_polls_between_tasks = 2;
    PlatformModel model(options);
    SimAnswer provisioning =
        model.handle(post("/api/servers/heartbeat", heartbeat_body(), kBootstrap));
    std::string token = json_of(provisioning)["server_auth"]["issued_token"];
    std::string pattern;
    for (int i = 0; i < 6; ++i) {
        Json task = json_of(model.handle(get("/api/servers/tasks/next", token)))["task"];
        pattern += task.is_null() ? '-' : 'T';
    }
    EXPECT_EQ(pattern, "--T--T");
}

TEST_F(GeneratedTasksTest, SameSeedGivesTheSameTasks) {
    // Builds a new model on each call, so the two results share nothing but the options and the
    // seed. cree_le is removed before comparing; every other member of the task must match.
    auto first_tasks = [] {
        PlatformModel model(generating_options());
        SimAnswer provisioning =
            model.handle(post("/api/servers/heartbeat", heartbeat_body(), kBootstrap));
        std::string token = json_of(provisioning)["server_auth"]["issued_token"];
        Json task = json_of(model.handle(get("/api/servers/tasks/next", token)))["task"];
        task.erase("cree_le");
        return task;
    };
    EXPECT_EQ(first_tasks(), first_tasks());
}

// --- Withdrawal ----------------------------------------------------------------------------

TEST_F(PlatformModelTest, WithdrawalRunsThroughRelocationToFinalisation) {
    std::string token = provision();
    EXPECT_EQ(lifecycle_after_heartbeat(token)["status"], "actif");
    Json note = {{"adresse_mac", kMac}, {"source", "local"}, {"note", "Départ"}};
    // Finalising is refused while nobody has asked for a withdrawal, and again right after the
    // request while replicas are still to be moved.
    EXPECT_EQ(model_.handle(post("/api/servers/decommission-finalize", note, token)).status, 409);

    Json requested = json_of(model_.handle(post("/api/servers/decommission-request", note, token)));
    EXPECT_TRUE(requested["message"].is_string());
    const Json& lifecycle = requested["lifecycle"];
    EXPECT_EQ(lifecycle["status"], "retrait_demande");
    EXPECT_EQ(lifecycle["request_source"], "local");
    EXPECT_TRUE(lifecycle["requested_at"].is_string());
    // The count starts at relocation_minimum_replicas from quiet_options(), and each heartbeat
    // after the request takes one off: 2, then 1, then 0. The heartbeats sent before the request
    // do not count.
    EXPECT_EQ(lifecycle["active_replica_count"], 2);
    EXPECT_EQ(lifecycle["can_finalize"], false);
    EXPECT_EQ(model_.handle(post("/api/servers/decommission-finalize", note, token)).status, 409);

    Json step = lifecycle_after_heartbeat(token);
    EXPECT_EQ(step["status"], "relocalisation");
    EXPECT_EQ(step["active_replica_count"], 1);
    EXPECT_EQ(step["can_finalize"], false);
    EXPECT_TRUE(step["relocation_completed_at"].is_null());

    // The last replica is gone, so this same heartbeat reports the node as ready, sets
    // can_finalize and fills in the completion time.
    step = lifecycle_after_heartbeat(token);
    EXPECT_EQ(step["status"], "pret_desinstallation");
    EXPECT_EQ(step["active_replica_count"], 0);
    EXPECT_EQ(step["can_finalize"], true);
    EXPECT_TRUE(step["relocation_completed_at"].is_string());

    SimAnswer finalized = model_.handle(post("/api/servers/decommission-finalize", note, token));
    ASSERT_EQ(finalized.status, 200) << finalized.body;
    Json last = json_of(finalized)["lifecycle"];
    EXPECT_EQ(last["status"], "desinstalle");
    EXPECT_TRUE(last["uninstalled_at"].is_string());
    EXPECT_EQ(last["can_finalize"], false);
    // Finalising revokes the node's token, which is why the requests below have to use the
    // bootstrap token.
    EXPECT_FALSE(model_.accepts_token(token));

    // The withdrawn node that comes back with the bootstrap token is not provisioned again,
    // and a repeated finalisation finds the work done.
    Json comeback = heartbeat(kBootstrap);
    EXPECT_FALSE(comeback.contains("server_auth"));
    EXPECT_FALSE(comeback.contains("vault"));
    EXPECT_EQ(comeback["lifecycle"]["status"], "desinstalle");
    EXPECT_EQ(model_.handle(post("/api/servers/decommission-finalize", note, kBootstrap)).status,
              200);
    // Finalising again is harmless and answers 200, but a new withdrawal request clashes with the
    // final state and gets 409.
    EXPECT_EQ(model_.handle(post("/api/servers/decommission-request", note, kBootstrap)).status,
              409);
    EXPECT_TRUE(poll(kBootstrap).is_null());
}

TEST_F(PlatformModelTest, OpenTaskHoldsTheWithdrawalBackUntilItIsClosed) {
    std::string token = provision();
    long long id =
        model_.queue_task({{"type_operation", "supprimer_blob"}, {"identifiant_blob", "b"}});
    ASSERT_EQ(poll(token)["id"], id);
    model_.handle(post("/api/servers/decommission-request", {{"adresse_mac", kMac}}, token));
    // Four heartbeats are more than the two replicas need, so by the end only the open task can be
    // what keeps the status at relocalisation.
    for (int i = 0; i < 4; ++i) {
        Json step = lifecycle_after_heartbeat(token);
        EXPECT_EQ(step["status"], "relocalisation");
        EXPECT_EQ(step["open_task_count"], 1);
    }
    EXPECT_EQ(complete(id, {{"chemin_relatif", "vault://b"}}, token).status, 200);
    // Closing the task does not change the status by itself; the test reads it from the next
    // heartbeat.
    Json step = lifecycle_after_heartbeat(token);
    EXPECT_EQ(step["status"], "pret_desinstallation");
    EXPECT_EQ(step["open_task_count"], 0);
}

TEST_F(PlatformModelTest, NextPollAbandonsATaskLeftOpen) {
    std::string token = provision();
    long long id =
        model_.queue_task({{"type_operation", "supprimer_blob"}, {"identifiant_blob", "b"}});
    poll(token);
    EXPECT_EQ(lifecycle_after_heartbeat(token)["open_task_count"], 1);
    // The queue is empty, so this poll returns null, but it still drops the task left open by the
    // previous poll.
    EXPECT_TRUE(poll(token).is_null());
    EXPECT_EQ(lifecycle_after_heartbeat(token)["open_task_count"], 0);
    // A late report is still taken.
    EXPECT_EQ(complete(id, {{"chemin_relatif", "vault://b"}}, token).status, 200);
}

// With generation on and no idle polls, each poll would normally bring a task. The request for
// withdrawal stops that, so no new blob reaches a node that is being emptied.
TEST_F(PlatformModelTest, NoGeneratedTasksDuringWithdrawal) {
    PlatformModelOptions options = quiet_options();
    options.generate_tasks = true;
    options.idle_polls_between_tasks = 0;
    // High enough that relocation cannot finish during the test, so the polls below all fall
    // within the withdrawal and not after it.
    options.relocation_minimum_replicas = 50;
    PlatformModel model(options);
    std::string token = json_of(model.handle(post("/api/servers/heartbeat", heartbeat_body(),
                                                  kBootstrap)))["server_auth"]["issued_token"];
    model.handle(post("/api/servers/decommission-request", {{"adresse_mac", kMac}}, token));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(json_of(model.handle(get("/api/servers/tasks/next", token)))["task"].is_null());
    }
    EXPECT_EQ(model.stats().tasks_issued, 0);
}

// --- Update files --------------------------------------------------------------------------

class UpdateFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The random number in the name keeps runs at the same time from sharing a folder, which
        // matters because TearDown deletes the whole tree.
        base_ = std::filesystem::temp_directory_path() /
                ("qvix-model-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(base_ / "updates" / "sub");
        write(base_ / "updates" / "manifest.json", R"({"latest_version":"1.2.0"})");
        // The length is given because the content holds a zero byte: built from the literal alone,
        // the string would end after four characters instead of eight.
        write(base_ / "updates" / "paquet.zip", std::string("PK\x03\x04\0zip", 8));
        write(base_ / "updates" / "sub" / "inner.json", "{}");
        write(base_ / "secret.txt", "secret");
        // The link has a plain name inside the served folder but leads to a file outside it, so
        // checking the name alone would not be enough to refuse it.
        std::filesystem::create_symlink(base_ / "secret.txt", base_ / "updates" / "lien.json");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    static void write(const std::filesystem::path& path, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a model reads it. Binary mode keeps line ends and package bytes unchanged on
        // every system.
        std::ofstream(path, std::ios::binary) << content;
    }

    // Sets no token and no MAC address: update files are served to anyone who asks.
    SimAnswer fetch(PlatformModel& model, const std::string& path) {
        RecordedRequest request;
        request.method = "GET";
        request.path = path;
        return model.handle(request);
    }

    std::filesystem::path base_;
};

TEST_F(UpdateFilesTest, ServesPlainFileNamesOnlyAndNeedsNoToken) {
    PlatformModelOptions options = quiet_options();
    options.updates_dir = base_ / "updates";
    PlatformModel model(options);

    SimAnswer manifest = fetch(model, "/updates/manifest.json");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.content_type, "application/json");
    EXPECT_EQ(manifest.body, R"({"latest_version":"1.2.0"})");
    SimAnswer package = fetch(model, "/updates/paquet.zip");
    EXPECT_EQ(package.status, 200);
    EXPECT_EQ(package.content_type, "application/zip");
    EXPECT_EQ(package.body, std::string("PK\x03\x04\0zip", 8));

    // Covers steps to the parent folder, written with either slash, folders, a file in a
    // subfolder, a link leading outside, a missing file and an absolute path. All get the same
    // 404, so the answer does not tell a forbidden file from a missing one.
    for (const char* path :
         {"/updates/../secret.txt", "/updates/..", "/updates/.", "/updates/",
          "/updates/sub/inner.json", "/updates/sub", "/updates/lien.json", "/updates/absent.json",
          "/updates/..\\secret.txt", "/updates//etc/passwd"}) {
        SimAnswer answer = fetch(model, path);
        EXPECT_EQ(answer.status, 404) << path;
        // The word is both the content of the file outside the folder and part of its name, so the
        // answer may neither leak the file nor repeat the requested path.
        EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("secret"))) << path;
        EXPECT_TRUE(Json::parse(answer.body, nullptr, false).contains("detail")) << path;
    }
}

// Manifests come out signed with the platform's throw-away release key: each entry for every
// platform key it serves; an entry that carries a signature of its own keeps it, and a model
// told not to sign serves the file as written.
TEST_F(UpdateFilesTest, ServesManifestsSignedWithItsReleaseKey) {
    // The packages named here do not exist: signing uses the version, platform key, digest and
    // size written in the manifest. Each entry has its own size, so a signature made from another
    // entry's facts would not verify.
    const std::string digest(64, 'a');
    const Json written = {
        {"latest_version", "1.2.0"},
        {"packages",
         {{"linux-x86_64", {{"url", "https://h/l.zip"}, {"sha256", digest}, {"size", 10}}},
          {"windows", {{"url", "https://h/w.zip"}, {"sha256", digest}, {"size", 11}}},
          {"default", {{"url", "https://h/d.zip"}, {"sha256", digest}, {"size", 12}}},
          {"darwin-arm64",
           {{"url", "https://h/m.zip"}, {"sha256", digest}, {"size", 13}, {"signature", "own"}}},
          {"darwin-x86_64", {{"url", "https://h/i.zip"}, {"sha256", digest}, {"size", 14}}},
          {"linux-arm64", {{"url", "https://h/u.zip"}, {"sha256", digest}}}}}};
    write(base_ / "updates" / "signed.json", written.dump());
    PlatformModelOptions options = quiet_options();
    options.updates_dir = base_ / "updates";
    PlatformModel model(options);

    const Json served = Json::parse(fetch(model, "/updates/signed.json").body);
    const std::string key = model.release_public_key();
    // Checks every signature of one entry and returns the platform keys in the order they are
    // served. The key is part of the signed facts, so the "windows" entry needs one signature for
    // each of its platforms, and one made for windows-arm64 does not hold for windows-x86.
    const auto signed_keys = [&](const std::string& name, std::uint64_t size) {
        std::vector<std::string> keys;
        for (const auto& [platform_key, signature] :
             served["packages"][name]["signatures"].items()) {
            EXPECT_TRUE(updater::release_signature_valid(
                key, updater::ReleaseFacts{"1.2.0", platform_key, digest, size},
                signature.get<std::string>()))
                << name << " " << platform_key;
            keys.push_back(platform_key);
        }
        return keys;
    };
    EXPECT_EQ(signed_keys("linux-x86_64", 10), std::vector<std::string>{"linux-x86_64"});
    EXPECT_EQ(signed_keys("windows", 11),
              (std::vector<std::string>{"windows-x86_64", "windows-arm64", "windows-x86"}));
    // The default entry can serve any of the platforms, so it carries nine signatures.
    EXPECT_EQ(signed_keys("default", 12).size(), 9u);
    EXPECT_EQ(signed_keys("darwin-x86_64", 14), std::vector<std::string>{"darwin-x86_64"});
    // An entry with its own signature is passed through unchanged, without an added signatures
    // member. The entry below it lacks a size, one of the facts to be signed, so it stays unsigned
    // too.
    EXPECT_EQ(served["packages"]["darwin-arm64"], written["packages"]["darwin-arm64"]);
    EXPECT_EQ(served["packages"]["linux-arm64"], written["packages"]["linux-arm64"]);  // no size
    // Another model, another key.
    EXPECT_NE(PlatformModel(options).release_public_key(), key);

    options.sign_manifests = false;
    PlatformModel plain(options);
    EXPECT_EQ(Json::parse(fetch(plain, "/updates/signed.json").body), written);
}

TEST_F(UpdateFilesTest, NoUpdatesFolderServesNothing) {
    // Without updates_dir the model must not fall back to some other folder, such as the working
    // directory.
    PlatformModel model(quiet_options());
    EXPECT_EQ(fetch(model, "/updates/manifest.json").status, 404);
}

// --- Malformed requests and routing --------------------------------------------------------

TEST_F(PlatformModelTest, MalformedJsonBodiesAnswer400) {
    std::string token = provision();
    long long id = model_.queue_task({{"type_operation", "supprimer_blob"}});
    // Handing the task out first makes it open, so the /complete and /fail paths fail on the body
    // and not on the state of the task.
    poll(token);
    const std::string task = "/api/servers/tasks/" + std::to_string(id);
    const std::vector<std::string> paths = {"/api/servers/heartbeat",
                                            "/api/servers/profile",
                                            "/api/servers/decommission-request",
                                            "/api/servers/decommission-finalize",
                                            "/api/servers/security-events",
                                            task + "/complete",
                                            task + "/fail"};
    for (const auto& path : paths) {
        // Besides broken text, the list has an array and a string, which are sound JSON but not
        // objects; these get 400 as well. One token serves all paths, since a refused body neither
        // rotates it nor starts a withdrawal.
        for (const char* body : {"{", "", "[1,2]", "\"texte\"", "{\"a\":}"}) {
            SimAnswer answer = model_.handle(post_raw(path, body, token));
            EXPECT_EQ(answer.status, 400) << path << " " << body;
            EXPECT_TRUE(json_of(answer).contains("detail")) << path << " " << body;
        }
    }
    EXPECT_EQ(model_.stats().security_events, 0);
    EXPECT_TRUE(model_.completed_tasks().empty());
}

TEST_F(PlatformModelTest, UnknownPathsAndMethodsAnswerJsonErrors) {
    std::string token = provision();
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // A path the model does not know gives 404, and that includes task ids that are not positive
    // numbers and unknown actions such as delete. A known path used with the wrong method gives
    // 405.
    const std::vector<Case> cases = {
        {"GET", "/api/servers/inconnu", 404},
        {"GET", "/", 404},
        {"GET", "/api/servers/tasks/abc/blob", 404},
        {"GET", "/api/servers/tasks/0/blob", 404},
        {"GET", "/api/servers/tasks/-3/blob", 404},
        {"POST", "/api/servers/tasks/12/delete", 404},
        {"GET", "/api/servers/heartbeat", 405},
        {"POST", "/api/servers/tasks/next", 405},
        {"GET", "/api/servers/tasks/1/complete", 405},
        {"POST", "/updates/manifest.json", 405},
    };
    for (const auto& c : cases) {
        RecordedRequest request = get(c.path, token);
        request.method = c.method;
        // A valid empty object makes sure that a POST case is refused for its path or method and
        // not for its body.
        request.body = "{}";
        SimAnswer answer = model_.handle(request);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        EXPECT_TRUE(json_of(answer).contains("detail")) << c.path;
    }
}

TEST_F(PlatformModelTest, ConcurrentHeartbeatsAndPollsKeepEveryCount) {
    std::string token = provision("ABC123");
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        // The threads share the model and only read the token. Expectations are left for after the
        // join, so the checks see the final counts.
        workers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                model_.handle(post("/api/servers/heartbeat", heartbeat_body(), token));
                model_.handle(get("/api/servers/tasks/next", token));
            }
        });
    }
    // All threads must have ended before the counts are read, and before token, which they use by
    // reference, goes out of scope.
    for (auto& worker : workers) {
        worker.join();
    }
    PlatformModelStats stats = model_.stats();
    // Four threads with 25 rounds each make 100 heartbeats, and the provisioning one makes 101. A
    // lost update in the model would show as a lower number.
    EXPECT_EQ(stats.heartbeats, 101);
    EXPECT_EQ(stats.task_polls, 100);
    // One gain per heartbeat while linked.
    EXPECT_EQ(heartbeat(token)["earnings"]["total_centimes"], 102);
}

}  // namespace
}  // namespace platform_sim
