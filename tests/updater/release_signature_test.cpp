// Updates only their publisher can make: the signed text, the Ed25519 check, the node refusing
// an unsigned or altered release before any download, https only (redirects included), and the
// helper checking the signature again over the very file it applies.
#include "updater/release_signature.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "build_bootstrap.hpp"
#include "integration/sim_answers.hpp"
#include "release_signing.hpp"
#include "support/crypto.hpp"
#include "update_fixtures.hpp"
#include "update_server_fixture.hpp"
#include "updater/platform_descriptor.hpp"
#include "updater/scheduler.hpp"
#include "updater/update_apply.hpp"
#include "updater/update_descriptor.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using release_signing::ReleaseSigningKey;
using support::Json;
using updater::ReleaseFacts;

// Signer and checker must build the same bytes, so a changed order, separator or number format
// would invalidate existing signatures. Each of the five lines ends with a newline, the last
// included.
TEST(ReleaseSignedText, HasItsExactForm) {
    EXPECT_EQ(updater::release_signed_text(
                  ReleaseFacts{"1.2.0", "linux-x86_64", std::string(64, 'f'), 1048576}),
              "quarvix-release-v1\n1.2.0\nlinux-x86_64\n" + std::string(64, 'f') + "\n1048576\n");
}

// One signature, checked against facts that differ from the signed ones in one place each.
struct SignatureCase {
    std::string label;
    // An empty function leaves the facts as they were signed.
    std::function<void(ReleaseFacts&)> alter_checked;  // what the node sees instead
    bool other_key;                                    // signed with another key
    // Takes precedence over other_key: with no signature, it does not matter whose key would have
    // made it.
    bool drop_signature;
    // Only a part of the message, looked for inside the whole text.
    std::string error;  // empty: accepted
};

class SignatureTable : public ::testing::TestWithParam<SignatureCase> {
  protected:
    // The key in use is global to the process, so it goes back to the build's own after each row,
    // or later tests would run with this one.
    void TearDown() override { updater::use_release_public_key(std::nullopt); }
};

// The signature covers the original facts and the check gets a possibly altered copy, so each
// refusing row differs from the valid one in a single respect.
TEST_P(SignatureTable, AcceptsOnlyThePublishersSignatureOfTheseFacts) {
    const SignatureCase& c = GetParam();
    const ReleaseSigningKey publisher = ReleaseSigningKey::generate();
    const ReleaseSigningKey stranger = ReleaseSigningKey::generate();
    // The size agrees with the hashed text: "package" is 7 bytes long.
    const ReleaseFacts signed_facts{"1.2.0", "linux-x86_64", support::crypto::sha256_hex("package"),
                                    7};
    // Signing comes before the alteration below; the other way round, the altered facts would be
    // the signed ones and would pass.
    const std::string signature =
        c.drop_signature ? "" : (c.other_key ? stranger : publisher).sign(signed_facts);
    ReleaseFacts checked = signed_facts;
    if (c.alter_checked) {
        c.alter_checked(checked);
    }
    // The publisher's key is trusted in every row, which is what makes the stranger's signature a
    // mismatch.
    updater::use_release_public_key(publisher.public_key_base64());

    if (c.error.empty()) {
        EXPECT_NO_THROW(updater::check_release_signature(checked, signature)) << c.label;
        return;
    }
    try {
        updater::check_release_signature(checked, signature);
        ADD_FAILURE() << c.label << ": accepted";
    } catch (const updater::ReleaseSignatureError& error) {
        // Looking for the row's own fragment tells a missing signature from one that does not
        // match, since both throw the same type.
        EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
            << c.label << ": " << error.what();
    }
    // Without a key, nothing is checked.
    updater::use_release_public_key("");
    // Only refused rows get this far, so the very facts and signature just refused are now
    // accepted.
    EXPECT_NO_THROW(updater::check_release_signature(checked, signature)) << c.label;
}

// Expected whenever a signature is present but does not verify, whether the key or the facts
// differ. A missing signature has its own message.
const std::string kMismatch = "la signature de l'éditeur ne correspond pas";

// Each of the four signed facts is altered once. For the size, 7 was signed and 8 is checked.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureTable,
    ::testing::Values(
        SignatureCase{"valid", {}, false, false, ""},
        SignatureCase{"missing", {}, false, true, "ne porte pas la signature de l'éditeur"},
        SignatureCase{"wrong key", {}, true, false, kMismatch},
        SignatureCase{"altered version", [](ReleaseFacts& f) { f.version = "1.2.1"; }, false, false,
                      kMismatch},
        SignatureCase{"altered digest",
                      [](ReleaseFacts& f) { f.sha256 = support::crypto::sha256_hex("other"); },
                      false, false, kMismatch},
        SignatureCase{"altered size", [](ReleaseFacts& f) { f.size += 1; }, false, false,
                      kMismatch},
        SignatureCase{"another platform", [](ReleaseFacts& f) { f.platform_key = "linux-arm64"; },
                      false, false, kMismatch}));

TEST(ReleaseSignature, MalformedSignaturesAreRefusedAndMalformedKeysNamed) {
    const ReleaseSigningKey publisher = ReleaseSigningKey::generate();
    const ReleaseFacts facts{"1.2.0", "linux-x86_64", std::string(64, 'a'), 1};
    const std::string good = publisher.sign(facts);
    // Cutting four characters removes three bytes, leaving 61 of the 64 in an Ed25519 signature.
    // The leading space tests that nothing is trimmed. Eighty-eight characters is the right text
    // length, but without padding they decode to 66 bytes.
    for (const std::string& signature :
         {std::string("not base64!"), good.substr(4), " " + good, std::string(88, 'A')}) {
        EXPECT_FALSE(
            updater::release_signature_valid(publisher.public_key_base64(), facts, signature))
            << signature;
    }
    // A bad key throws instead of returning false, so that a wrong setting is not mistaken for a
    // bad signature.
    EXPECT_THROW(updater::release_signature_valid("c2hvcnQ=", facts, good),
                 updater::ReleaseSignatureError);
}

// The build's key (QUARVIX_UPDATE_PUBLIC_KEY, empty in this build) is only the default.
TEST(ReleaseSignature, TheBuildKeyIsTheDefault) {
    // nullopt goes back to the build's key, unlike an empty string, which is itself a setting and
    // turns the check off.
    updater::use_release_public_key(std::nullopt);
    EXPECT_EQ(updater::release_public_key(), build_bootstrap::UPDATE_PUBLIC_KEY);
    // The text is stored as given. Its form matters only once a signature is checked with it.
    updater::use_release_public_key("placed");
    EXPECT_EQ(updater::release_public_key(), "placed");
    updater::use_release_public_key(std::nullopt);
    EXPECT_EQ(updater::release_public_key(), build_bootstrap::UPDATE_PUBLIC_KEY);
}

// A publisher without our tool signs with OpenSSL's command line, as the README shows.
TEST(ReleaseSignature, ASignatureMadeWithTheOpensslCommandVerifies) {
    if (!fs::exists("/usr/bin/openssl")) {
        GTEST_SKIP() << "no openssl command on this machine";
    }
    ScratchDir scratch;
    // ASSERT_EQ needs a function returning void and leaves just this lambda, so a failed command
    // is recorded with its error output while the test body goes on.
    const auto run = [&](const std::vector<std::string>& argv) {
        ChildProgram program(argv, program_environment(scratch.path()), scratch.path());
        ASSERT_EQ(program.wait_for_exit(std::chrono::seconds(60)), 0) << program.errors();
    };
    const fs::path key = scratch / "release-key.pem";
    const fs::path text = scratch / "release.txt";
    run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()});
    run({"/usr/bin/openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out",
         (scratch / "public.der").string()});
    const ReleaseFacts facts{"1.2.0", "linux-x86_64", std::string(64, 'c'), 123456};
    // The file must hold the signed text byte for byte, including its last newline.
    write_bytes(text, updater::release_signed_text(facts));
    // Ed25519 takes the message itself and not a digest of it, hence -rawin.
    run({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in",
         text.string(), "-out", (scratch / "signature.bin").string()});

    const std::string der = read_bytes(scratch / "public.der");
    // Guards the subtraction below, which would wrap around on a shorter file.
    ASSERT_GE(der.size(), 32u);
    // In the DER form of an Ed25519 public key the raw key is the last 32 bytes, after a 12-byte
    // header: 44 bytes in all. The node's setting is the base64 of those 32 alone.
    const std::string public_key = support::crypto::base64_encode(der.substr(der.size() - 32));
    // Our own signing class must derive the same public key from the same PEM file.
    EXPECT_EQ(public_key, ReleaseSigningKey::load_pem(key).public_key_base64());
    EXPECT_TRUE(updater::release_signature_valid(
        public_key, facts, support::crypto::base64_encode(read_bytes(scratch / "signature.bin"))));
}

// --- The node's check, before any download ---------------------------------------------------

struct SignedUpdateCase {
    std::string label;
    // Changes the package entry (and the facts signed for it) before the manifest is served.
    std::function<void(Json& entry, ReleaseFacts& signed_facts)> prepare;
    // Who signs the entry: "publisher" (whose key the node trusts), "stranger", "none" (the
    // entry carries an empty signature), or "platform" (the simulator signs it, and the node
    // trusts the simulator's key).
    std::string signer;
    // The last two start from the https address and change how the manifest is reached.
    std::string address;  // "manifest", "http manifest" or "http redirect"
    std::string error;    // empty: scheduled
};

// WithParamInterface adds only the parameter. TestWithParam would bring a second ::testing::Test
// base beside the one of UpdateServerFixture.
class SignedUpdates : public UpdateServerFixture,
                      public ::testing::WithParamInterface<SignedUpdateCase> {
  protected:
    void TearDown() override {
        updater::use_release_public_key(std::nullopt);
        UpdateServerFixture::TearDown();
    }
};

// Serves a package and a manifest, then asks for the update. An accepted row must start the helper
// with a signature; a refused one must leave no request for the package, no downloaded file and no
// helper run.
TEST_P(SignedUpdates, OnlyThePublishersReleaseIsDownloaded) {
    const SignedUpdateCase& c = GetParam();
    install_recording_helper();
    const ReleaseSigningKey publisher = ReleaseSigningKey::generate();
    const ReleaseSigningKey stranger = ReleaseSigningKey::generate();
    // Only the "platform" rows trust the simulator. For "stranger" the node still trusts the
    // publisher, so that signature cannot verify.
    updater::use_release_public_key(c.signer == "platform" ? sim_->model().release_public_key()
                                                           : publisher.public_key_base64());
    const std::string key = updater::current_platform_descriptor().key;
    const std::string package = package_bytes(4096);
    serve("p.zip", package);
    Json entry = {{"url", url_of("p.zip")},
                  {"sha256", support::crypto::sha256_hex(package)},
                  {"size", package.size()}};
    // These facts start out equal to the entry, so a row can change either side alone and make the
    // two disagree.
    ReleaseFacts signed_facts{"1.2.0", key, support::crypto::sha256_hex(package), package.size()};
    // Has to run before the signing below. A change to the facts is then signed, while a change to
    // the entry is not covered by the signature.
    if (c.prepare) {
        c.prepare(entry, signed_facts);
    }
    // For "platform" neither branch applies, so the entry is served without any signature field
    // and the simulator adds its own.
    if (c.signer == "publisher" || c.signer == "stranger") {
        // The signature is filed under the platform's exact key although the entry itself is the
        // default one, because the platform is part of the signed text.
        entry["signatures"] = {
            {key, (c.signer == "publisher" ? publisher : stranger).sign(signed_facts)}};
    } else if (c.signer == "none") {
        entry["signature"] = "";  // the simulator leaves an entry that names its own alone
    }
    std::string url =
        serve("manifest.json",
              Json{{"latest_version", "1.2.0"}, {"packages", {{"default", entry}}}}.dump());
    if (c.address == "http manifest") {
        // The first five characters, https, are replaced by http; the rest of the address stays.
        url.replace(0, 5, "http");
    } else if (c.address == "http redirect") {
        // The first address remains https and passes the initial check, so only the redirect
        // target can cause the refusal.
        std::string plain = url;
        plain.replace(0, 5, "http");
        platform_sim::SimAnswer moved = test_support::answer_of(302, "text/plain", "");
        moved.headers.emplace("Location", plain);
        sim_->script("GET", "/updates/latest", moved);
        url = url_of("latest");
    }

    if (c.error.empty()) {
        const updater::SchedulingResult result =
            updater::schedule_automatic_update(url, "1.1.0", "1.2.0", "Notes");
        EXPECT_EQ(result.status, "scheduled") << c.label;
        // The helper runs as a separate process, so its record may appear some time after the call
        // returns.
        ASSERT_TRUE(wait_until([&] { return fs::exists(helper_record()); })) << c.label;
        // The helper is told the signature, to check it again.
        const std::vector<std::string> record = lines_of(read_bytes(helper_record()));
        // The record holds one argument per line, and the signature option and its value come
        // last. Two lines are needed before indexing from the end.
        ASSERT_GE(record.size(), 2u);
        EXPECT_EQ(record[record.size() - 2], "--signature") << c.label;
        EXPECT_FALSE(record.back().empty()) << c.label;
        return;
    }
    // The refusals have different types, for the address or the signature, so the common base is
    // caught and the message tells them apart.
    try {
        updater::schedule_automatic_update(url, "1.1.0", "1.2.0", "Notes");
        ADD_FAILURE() << c.label << ": scheduled";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
            << c.label << ": " << error.what();
    }
    // A refusal alone would not be enough: it must come before the package is asked for, so the
    // simulator's count is checked too.
    EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 0u) << c.label;
    EXPECT_FALSE(
        fs::exists(updates_dir() / "downloads" / ("serveur-stockage-1.2.0-" + key + ".zip")))
        << c.label;
    EXPECT_FALSE(fs::exists(helper_record())) << c.label;
}

// In the version row 1.1.9 is signed while the manifest offers 1.2.0. In the size row the entry
// says 4097 and 4096 was signed. A missing size is refused with its own message, since the signed
// text cannot be rebuilt without it.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedUpdates,
    ::testing::Values(
        SignedUpdateCase{"valid", {}, "publisher", "manifest", ""},
        SignedUpdateCase{"signed by the platform simulator", {}, "platform", "manifest", ""},
        SignedUpdateCase{
            "missing", {}, "none", "manifest", "ne porte pas la signature de l'éditeur"},
        SignedUpdateCase{"wrong key", {}, "stranger", "manifest", kMismatch},
        SignedUpdateCase{"altered version",
                         [](Json&, ReleaseFacts& facts) { facts.version = "1.1.9"; }, "publisher",
                         "manifest", kMismatch},
        SignedUpdateCase{"altered digest",
                         [](Json& entry, ReleaseFacts&) {
                             entry["sha256"] = support::crypto::sha256_hex("another package");
                         },
                         "publisher", "manifest", kMismatch},
        SignedUpdateCase{"altered size", [](Json& entry, ReleaseFacts&) { entry["size"] = 4097; },
                         "publisher", "manifest", kMismatch},
        SignedUpdateCase{"no size", [](Json& entry, ReleaseFacts&) { entry.erase("size"); },
                         "publisher", "manifest", "n'indique pas la taille du package"},
        SignedUpdateCase{"http manifest",
                         {},
                         "publisher",
                         "http manifest",
                         "l'adresse du manifeste n'est pas en https"},
        SignedUpdateCase{"http redirect",
                         {},
                         "publisher",
                         "http redirect",
                         "Adresse refusée: seules les adresses https sont acceptées"},
        SignedUpdateCase{"http package",
                         [](Json& entry, ReleaseFacts&) {
                             // The address is not among the signed facts, so this entry's
                             // signature still matches and only the https rule can refuse it.
                             std::string url = entry["url"].get<std::string>();
                             entry["url"] = url.replace(0, 5, "http");
                         },
                         "publisher", "manifest", "l'adresse du package n'est pas en https"}));

// Without a build key, a plain http address is refused all the same.
TEST_F(SignedUpdates, HttpIsRefusedWithoutABuildKeyToo) {
    // With the signature check off, the address rule is the only one left to refuse this update.
    updater::use_release_public_key("");
    std::string url = publish("1.2.0");
    url.replace(0, 5, "http");
    EXPECT_THROW(updater::schedule_automatic_update(url, "1.1.0", "1.2.0", "Notes"),
                 updater::UpdateAddressError);
    // Zero shows that the refusal came before the server was contacted.
    EXPECT_EQ(update_requests(), 0u);
}

// --- The helper's check, over the file it applies --------------------------------------------

class HelperSignatureCheck : public ::testing::Test {
  protected:
    // Locations, log stream and key are settings of the whole process, placed before each test.
    // The package is written here so that its digest and size can be read from disk when a test
    // signs it.
    void SetUp() override {
        fs::create_directories(install());
        write_bytes(install() / "quarvix-server", "old node");
        updater::use_update_locations(scratch_ / "updates", {});
        updater::set_update_log_stream(&log_);
        updater::use_release_public_key(publisher_.public_key_base64());
        write_recording_script(scratch_ / "restart", scratch_ / "restarted", "restart");
        write_zip(package(), {file_member("quarvix-server", "new node", 0755)});
    }
    // The log stream must be cleared before the fixture goes away, or the updater would keep a
    // pointer to a destroyed log_.
    void TearDown() override {
        updater::use_release_public_key(std::nullopt);
        updater::set_update_log_stream(nullptr);
    }

    fs::path install() const { return scratch_ / "install"; }
    fs::path package() const { return scratch_ / "serveur-stockage-1.2.0.zip"; }
    // Reads the file again at each call, so the facts are those of the package as it stands at
    // that moment.
    ReleaseFacts facts_of_package() const {
        return ReleaseFacts{"1.2.0", updater::current_platform_descriptor().key,
                            support::crypto::sha256_file_hex(package()), fs::file_size(package())};
    }
    updater::ApplyRequest request(std::string signature) const {
        updater::ApplyRequest request;
        request.package = package();
        request.version = "1.2.0";
        request.restart_executable = scratch_ / "restart";
        request.install_dir = install();
        request.signature = std::move(signature);
        return request;
    }

    ScratchDir scratch_;
    std::ostringstream log_;
    // GoogleTest builds a new fixture for each test, so each one has its own key pair.
    ReleaseSigningKey publisher_ = ReleaseSigningKey::generate();
};

TEST_F(HelperSignatureCheck, RefusesAPackageItsSignatureDoesNotCoverAndTouchesNothing) {
    // Signed while the original package is on disk. Taken after the rewrite below, it would cover
    // the new content and be accepted.
    const std::string valid = publisher_.sign(facts_of_package());
    ReleaseFacts other_version = facts_of_package();
    other_version.version = "1.3.0";
    const std::string for_another_version = publisher_.sign(other_version);
    // One request has no signature, the other a genuine one by the trusted key, but for 1.3.0
    // while the request says 1.2.0.
    for (const std::string& signature : {std::string(), for_another_version}) {
        EXPECT_THROW(updater::apply_update_and_restart(request(signature)),
                     updater::ReleaseSignatureError);
        // Checked in each round, since a refusal must come before the first file is replaced.
        EXPECT_EQ(read_bytes(install() / "quarvix-server"), "old node");
        EXPECT_FALSE(fs::exists(scratch_ / "restarted"));
    }
    // A package changed on disk after the node checked it: its own digest no longer matches.
    write_zip(package(), {file_member("quarvix-server", "planted node", 0755)});
    EXPECT_THROW(updater::apply_update_and_restart(request(valid)), updater::ReleaseSignatureError);
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "old node");
}

TEST_F(HelperSignatureCheck, AppliesThePublishersPackage) {
    // The facts are computed from the same file that the request names, so digest, size, version
    // and platform all agree.
    updater::apply_update_and_restart(request(publisher_.sign(facts_of_package())));
    EXPECT_EQ(read_bytes(install() / "quarvix-server"), "new node");
    // The restarted program runs on its own, so its trace is awaited rather than expected at once.
    EXPECT_TRUE(wait_until([&] { return fs::exists(scratch_ / "restarted"); }));
}

}  // namespace
}  // namespace update_test
