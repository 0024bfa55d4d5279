// The pure rules around the blob handlers: legacy blob paths, the containment of platform paths
// in the storage root (climbing out, absolute paths, links), the segmentation threshold, safe
// temporary-name parts, task numbers in request paths, and which failure texts are incidents.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/blob_handlers.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;

// Table-driven checks of small path, size, id and failure-text rules, most of them comparing a
// returned value with a literal. Rules that are members of TunnelClient run through this fixture:
// install() puts the settings and state stores in place, then builds the client the test calls.
// The free functions need no client and are tested directly, with Containment giving the
// storage-root check a real directory tree so that links are truly resolved. A refusal is expected
// as a std::runtime_error, not as a special return value.
class BlobRules : public ::testing::Test {
  protected:
    // Settings and stores go in before the client is built, and each call replaces the previous
    // client, so a test can call this again to try another threshold. The clock is fixed, which
    // keeps results independent of the real time.
    void install(long long threshold_mb = 96) {
        Settings values;
        values.SEGMENTATION_THRESHOLD_MB = threshold_mb;
        install_settings(values);
        initialise_state_stores(values, "/nonexistent-install-dir");
        TunnelClient::Options options;
        options.now = [] { return 1'800'000'000.0; };
        client_ = std::make_unique<TunnelClient>(options);
    }

    // Null until install() has run, so a test must call that before touching the client.
    std::unique_ptr<TunnelClient> client_;
};

// Lets the expected paths be written with forward slashes; make_preferred turns them into the
// platform's separator and changes nothing on POSIX.
std::string native(const std::string& slashed) {
    return fs::path(slashed).make_preferred().string();
}

// The two folders are characters 1-2 and 3-4 of the id, and an empty part, the zone included, adds
// no separator. "abc" gives "ab" then "c", while "ab" has nothing left for a second folder. In the
// accented row, counting UTF-8 bytes would give é/è instead of éè/àü.
TEST_F(BlobRules, LegacyPathIsZoneTwoFanOutFoldersAndIdDotBlob) {
    install();
    struct Case {
        std::string zone, id, expected;
    };
    const std::vector<Case> cases = {
        {"france", "abcdef", "france/ab/cd/abcdef.blob"},
        {"france", "abc", "france/ab/c/abc.blob"},
        {"france", "ab", "france/ab/ab.blob"},  // empty component left out
        {"france", "a", "france/a/a.blob"},
        {"", "abcd", "ab/cd/abcd.blob"},
        // Characters, not bytes: accented letters are never cut in half.
        {"europe", "éèàü-x", "europe/éè/àü/éèàü-x.blob"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_->_relative_blob_path(c.zone, c.id), native(c.expected))
            << c.zone << " / " << c.id;
    }
}

// The limit is max(8, threshold) MiB and is itself segmented: 96 * 1048576 = 100663296 is true,
// one byte less is false. Thresholds 4, 0 and -5 all act as 8 MiB, or 8388608 bytes. The last row
// times 1048576 exceeds 64 bits, so a plain multiplication would wrap.
TEST_F(BlobRules, SegmentationStartsAtTheLargerOfEightAndTheThreshold) {
    struct Case {
        long long threshold_mb;
        std::uint64_t size;
        bool segmented;
    };
    const std::vector<Case> cases = {
        {96, 100663295, false},
        {96, 100663296, true},
        {96, 0, false},
        {4, 8388607, false},
        {4, 8388608, true},
        {0, 8388608, true},
        {-5, 8388607, false},
        {12, 12582912, true},
        {12, 12582911, false},
        // A threshold too large to express in bytes never segments (no overflow to a tiny one).
        {4'000'000'000'000'000, UINT64_MAX, false},
    };
    for (const auto& c : cases) {
        // A new client for each row, since the threshold comes from the installed settings.
        install(c.threshold_mb);
        EXPECT_EQ(client_->_should_segment_blob(c.size), c.segmented)
            << "threshold " << c.threshold_mb << " size " << c.size;
    }
}

class Containment : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qvix-containment-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Set only once the folder exists; if mkdtemp fails, base_ stays empty and TearDown has
        // nothing to delete.
        base_ = fs::path(pattern);
        root_ = base_ / "stockage";
        fs::create_directories(root_ / "france" / "ab");
        // Its full path begins with the text of the root's path, so a check that compared strings
        // instead of path components would accept it.
        fs::create_directories(base_ / "stockage-voisin");
        fs::create_directories(base_ / "dehors");
        // Three links for three outcomes: one inside the root that leads out, one inside that
        // leads back inside, and one outside that names the root itself.
        fs::create_directory_symlink(base_ / "dehors", root_ / "lien-dehors");
        fs::create_directory_symlink(root_ / "france", root_ / "lien-dedans");
        fs::create_directory_symlink(root_, base_ / "racine-par-lien");
    }
    // remove_all deletes links without following them, so the links to folders do no harm here.
    void TearDown() override { fs::remove_all(base_); }

    fs::path base_;
    fs::path root_;
};

// Several accepted targets do not exist, so resolving must cope with missing files and folders. In
// the deep row, four ".." from france/ab climb past the root and base_ to /tmp, giving
// /tmp/etc/passwd. Joining an absolute path with / discards the left side, so that row's target is
// plain /etc/passwd.
TEST_F(Containment, TargetsOutsideTheRootAreRefusedAfterResolvingLinks) {
    struct Case {
        std::string name;
        fs::path root;
        fs::path target;
        std::optional<fs::path> resolved;  // nullopt: refused
    };
    // Expected results are built on the canonical root because the function returns resolved
    // paths, which differ from root_ if the temporary directory is itself reached through a link.
    const fs::path canonical_root = fs::canonical(root_);
    const std::vector<Case> cases = {
        {"plain file below", root_, root_ / "france/ab/x.blob",
         canonical_root / "france/ab/x.blob"},
        {"the root itself", root_, root_, canonical_root},
        {"dot-dot inside", root_, root_ / "france/../y.blob", canonical_root / "y.blob"},
        {"missing folders below", root_, root_ / "nouveau/dossier/z.blob",
         canonical_root / "nouveau/dossier/z.blob"},
        {"link that stays inside", root_, root_ / "lien-dedans/ab/x.blob",
         canonical_root / "france/ab/x.blob"},
        {"root named through a link", base_ / "racine-par-lien", root_ / "france",
         canonical_root / "france"},
        {"dot-dot out", root_, root_ / "../dehors/x.blob", std::nullopt},
        {"dot-dot deep out", root_, root_ / "france/ab/../../../../etc/passwd", std::nullopt},
        {"absolute path elsewhere", root_, root_ / fs::path("/etc/passwd"), std::nullopt},
        {"sibling sharing the name prefix", root_, root_ / "../stockage-voisin/x", std::nullopt},
        {"link leading out", root_, root_ / "lien-dehors/x.blob", std::nullopt},
        {"parent of the root", root_, root_ / "..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.resolved) {
            EXPECT_EQ(_ensure_inside_storage_root(c.root, c.target), *c.resolved);
        } else {
            try {
                _ensure_inside_storage_root(c.root, c.target);
                // Reached only when nothing was thrown; the failure is not fatal, so the remaining
                // rows still run.
                ADD_FAILURE() << "accepted " << c.target;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(),
                             "Chemin de stockage invalide en dehors du répertoire autorisé.");
            }
        }
    }
}

// Characters other than ASCII letters, digits, "_" and "-" become "_", one for one, and the limit
// counts characters. In the accented example é yields a single "_", so eight characters reach the
// colon and drop the 9; counting bytes would give "___A_b-c".
TEST(BlobIds, TemporaryNamePartKeepsOnlySafeCharacters) {
    EXPECT_EQ(file_name_safe_prefix("abcdef0123456789", 8), "abcdef01");
    EXPECT_EQ(file_name_safe_prefix("ab", 8), "ab");
    EXPECT_EQ(file_name_safe_prefix("../../etc/passwd", 8), "______et");
    EXPECT_EQ(file_name_safe_prefix("..\\..\\x", 8), "______x");
    EXPECT_EQ(file_name_safe_prefix("é/A_b-c:9", 8), "__A_b-c_");
    EXPECT_EQ(file_name_safe_prefix("", 8), "");
}

// The largest unsigned 64-bit value must come out digit for digit, which a signed or floating
// conversion would spoil. Text is refused even when it reads as a number, since "../../heartbeat"
// would otherwise alter the request path.
TEST(BlobIds, TaskNumbersInPathsArePositiveIntegersOnly) {
    EXPECT_EQ(task_endpoint(Json(17), "blob"), "/api/servers/tasks/17/blob");
    EXPECT_EQ(task_endpoint(Json::parse("18446744073709551615"), "fail"),
              "/api/servers/tasks/18446744073709551615/fail");
    for (const Json& bad : {Json(0), Json(-3), Json(1.5), Json("12"), Json("../../heartbeat"),
                            Json(nullptr), Json(true), Json::array({1}), Json::object()}) {
        EXPECT_THROW(task_endpoint(bad, "complete"), std::runtime_error) << bad.dump();
    }
}

// A missing member, null, empty text and other types are refused alike. The NUL row passes an
// explicit length of 5, without which the string would end at "ab" and be a valid id.
TEST(BlobIds, BlobIdMustBeNonEmptyTextWithoutControlCharacters) {
    EXPECT_EQ(task_blob_id(Json{{"identifiant_blob", "abc123"}}), "abc123");
    for (const Json& task :
         {Json::object(), Json{{"identifiant_blob", nullptr}}, Json{{"identifiant_blob", ""}},
          Json{{"identifiant_blob", 42}}, Json{{"identifiant_blob", Json::array()}},
          Json{{"identifiant_blob", std::string("ab\0cd", 5)}},
          Json{{"identifiant_blob", "ab\ncd"}}}) {
        EXPECT_THROW(task_blob_id(task), std::runtime_error) << task.dump();
    }
}

// The word "coffre" alone is not a marker, as the missing-key message shows. Lowering covers
// accented capitals but does not strip accents, so the unaccented spelling does not match.
TEST_F(BlobRules, IncidentsAreRecognisedByTheirMarkersWhateverTheCase) {
    install();
    struct Case {
        std::string error;
        bool incident;
    };
    const std::vector<Case> cases = {
        {"Le checksum du blob reçu ne correspond pas au checksum attendu.", true},
        {"Empreinte coffre invalide: le blob local a été modifié.", true},
        {"Objet coffre introuvable: /srv/stockage/.qvix-vault/objects/ab/cd/x.bin", true},
        {"Blob introuvable dans le coffre: abc", true},
        {"Blob introuvable: /srv/stockage/france/ab/cd/abcd.blob", true},
        {"Segment coffre introuvable: 3", true},
        {"Erreur: CHECKSUM faux", true},
        // Accented capitals are lowered too.
        {"LE BLOB LOCAL A ÉTÉ MODIFIÉ", true},
        {"Clé de coffre non reçue depuis la plateforme.", false},
        {"Type de tâche inconnu: exploser", false},
        {"Erreur HTTP 500 pour GET https://api/api/servers/tasks/3/blob", false},
        {"", false},
        {"blob local a ete modifie", false},       // the marker carries its accents
        {std::string("\xff\xfe checksum"), true},  // invalid UTF-8 does not hide a marker
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_->_is_security_incident(c.error), c.incident) << c.error;
    }
}

}  // namespace
}  // namespace tunnel_client
