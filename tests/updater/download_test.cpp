// Resolving an update URL and downloading its package, against the simulator over real TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "integration/sim_answers.hpp"
#include "support/http_client.hpp"
#include "update_server_fixture.hpp"
#include "updater/manifest.hpp"
#include "updater/package_download.hpp"
#include "updater/update_descriptor.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using support::Json;
using updater::UpdateDescriptor;

class DescriptorResolution : public UpdateServerFixture {};

TEST_F(DescriptorResolution, ReadsAManifestWithoutThePlatformsHeaders) {
    // The version and the notes carry surrounding blanks to show that both are trimmed. The
    // package address is only copied into the descriptor; resolving does not fetch it.
    const std::string manifest_url = serve(
        "manifest.json", Json{{"latest_version", " 1.2.0 "},
                              {"release_notes", " Corrections. "},
                              {"packages",
                               {{updater::current_platform_descriptor().key,
                                 {{"url", "https://example.test/p.zip"}, {"sha256", "abc"}}}}}}
                             .dump());
    // Redirects are followed.
    platform_sim::SimAnswer moved = test_support::answer_of(302, "text/plain", "");
    moved.headers.emplace("Location", manifest_url);
    sim_->script("GET", "/updates/latest", moved);

    // The fallback version 1.1.5 and the announced notes are given as well, and must both lose to
    // the manifest's own values.
    const UpdateDescriptor descriptor =
        updater::resolve_update_descriptor(url_of("latest"), "1.1.5", "Notes annoncées");

    // The descriptor keeps the address that was asked for, not the one the redirect led to.
    EXPECT_EQ(descriptor.manifest_url, url_of("latest"));
    EXPECT_EQ(descriptor.package_url, "https://example.test/p.zip");
    EXPECT_EQ(descriptor.sha256, "abc");
    // The manifest's package entry names no format, yet the descriptor reports zip.
    EXPECT_EQ(descriptor.format, "zip");
    EXPECT_EQ(descriptor.target_version, "1.2.0");
    EXPECT_EQ(descriptor.release_notes, "Corrections.");
    EXPECT_EQ(descriptor.platform, updater::current_platform_descriptor());
    const auto requests = sim_->requests_to("/updates/manifest.json");
    ASSERT_EQ(requests.size(), 1u);
    // The fetch must not carry the platform's credentials, neither as a raw header nor as a parsed
    // bearer token.
    EXPECT_EQ(requests[0].header("Authorization"), "");
    EXPECT_EQ(requests[0].bearer_token, "");
}

struct AnswerShapeCase {
    std::string path;          // scripted path
    std::string url_suffix;    // what follows the path in the update URL
    std::string content_type;  // of the answer
    bool is_manifest;
};

// The server fixture already derives from the GoogleTest base class, so the parameter comes in
// through WithParamInterface; TestWithParam would bring in that base a second time.
class ManifestOrPackage : public UpdateServerFixture,
                          public ::testing::WithParamInterface<AnswerShapeCase> {};

TEST_P(ManifestOrPackage, DecidesByContentTypeOrUrlSuffix) {
    const AnswerShapeCase& c = GetParam();
    // Each row gets the same manifest-shaped body, so a different outcome can only come from the
    // content type or the URL. A package answer is not recognised by looking into its body.
    sim_->script(
        "GET", c.path,
        test_support::answer_of(200, c.content_type,
                                R"({"url": "https://example.test/p.zip", "sha256": "ab"})"));
    const std::string update_url = sim_->base_url() + c.path + c.url_suffix;

    const UpdateDescriptor descriptor =
        updater::resolve_update_descriptor(update_url, " 1.3.0 ", " annoncées ");

    if (c.is_manifest) {
        EXPECT_EQ(descriptor.package_url, "https://example.test/p.zip");
        EXPECT_EQ(descriptor.sha256, "ab");
    } else {
        // For a direct package the update URL doubles as the package URL, and the version and
        // notes come from the announcement, trimmed. No digest is known, and
        // `download_update_package` refuses a descriptor in that state.
        EXPECT_EQ(descriptor.package_url, update_url);
        EXPECT_EQ(descriptor.sha256, std::nullopt);
        EXPECT_EQ(descriptor.format, "zip");
        EXPECT_EQ(descriptor.target_version, "1.3.0");
        EXPECT_EQ(descriptor.release_notes, "annoncées");
    }
    EXPECT_EQ(descriptor.manifest_url, update_url);
}

// The content type matches whatever its letter case and with parameters after it, and the suffix
// ignores case too, so m.JSON served as text is a manifest. The suffix is looked for at the end of
// the whole URL: with "?canal=stable" appended, m.json served as text counts as a package, and
// only a JSON content type makes it a manifest again.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestOrPackage,
    ::testing::Values(AnswerShapeCase{"/updates/m", "", "application/JSON; charset=utf-8", true},
                      AnswerShapeCase{"/updates/m.JSON", "", "text/plain", true},
                      AnswerShapeCase{"/updates/m.json", "?canal=stable", "text/plain", false},
                      AnswerShapeCase{"/updates/m.json", "?canal=stable", "application/json", true},
                      AnswerShapeCase{"/updates/p.zip", "", "application/zip", false},
                      AnswerShapeCase{"/updates/p", "", "", false}));

// `fallback` is the announced version, empty when the platform gave none. An empty
// `expected_version` means that the descriptor ends up without a target version.
struct VersionCase {
    Json manifest;
    std::optional<std::string> fallback;
    std::optional<std::string> expected_version;
    std::string expected_notes;
};

class TargetVersion : public UpdateServerFixture,
                      public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TargetVersion, FollowsTheOrderOfChoice) {
    const VersionCase& c = GetParam();
    const std::string url = serve("m.json", c.manifest.dump());
    const UpdateDescriptor descriptor =
        updater::resolve_update_descriptor(url, c.fallback, " notes de la plateforme ");
    EXPECT_EQ(descriptor.target_version, c.expected_version) << c.manifest.dump();
    EXPECT_EQ(descriptor.release_notes, c.expected_notes) << c.manifest.dump();
}

// `latest_version` beats `version`, and a version inside the package entry beats the fallback. A
// JSON number is accepted and becomes text, so 1.3 gives "1.3". An empty string counts as absent
// and falls through to the fallback 1.2, unlike the string of blanks further down. The platform's
// notes are used, trimmed, when the manifest has none.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetVersion,
    ::testing::Values(
        VersionCase{
            {{"latest_version", "1.4"}, {"version", "1.3"}, {"url", "u"}, {"release_notes", "N"}},
            "1.2",
            "1.4",
            "N"},
        VersionCase{{{"version", 1.3}, {"url", "u"}}, "1.2", "1.3", "notes de la plateforme"},
        VersionCase{{{"packages", {{"default", {{"url", "u"}, {"version", " 1.5 "}}}}}},
                    "1.2",
                    "1.5",
                    "notes de la plateforme"},
        VersionCase{{{"url", "u"}, {"latest_version", ""}}, "1.2", "1.2", "notes de la plateforme"},
        // The first present value decides, even when it trims to nothing.
        VersionCase{{{"url", "u"}, {"latest_version", "   "}},
                    "1.2",
                    std::nullopt,
                    "notes de la plateforme"},
        VersionCase{{{"url", "u"}}, std::nullopt, std::nullopt, "notes de la plateforme"}));

// Each way of failing keeps its own exception type: an error status, a body that is not valid
// JSON, valid JSON that is not an object, and an object without a package address.
TEST_F(DescriptorResolution, FailuresReachTheCaller) {
    EXPECT_THROW(updater::resolve_update_descriptor(url_of("absent.json"), "1.2", ""),
                 support::http::HttpStatusError);
    // EXPECT_THROW also accepts derived types, so this asks for no more than some kind of
    // runtime_error.
    EXPECT_THROW(updater::resolve_update_descriptor(serve("broken.json", "{\"url\":"), "1.2", ""),
                 std::runtime_error);
    EXPECT_THROW(updater::resolve_update_descriptor(serve("list.json", "[1, 2]"), "1.2", ""),
                 updater::ManifestError);
    // A try block is used because the message has to be examined as well as the type. FAIL returns
    // from the test instead of throwing, so the handler below does not catch it.
    try {
        updater::resolve_update_descriptor(serve("no-url.json", R"({"latest_version": "1.2"})"),
                                           "1.2", "");
        FAIL() << "a manifest without package URL was accepted";
    } catch (const updater::ManifestError& error) {
        EXPECT_EQ(error.what(), updater::NO_PACKAGE_URL_MESSAGE);
    }
}

class PackageDownload : public UpdateServerFixture {
  protected:
    // Leaves `size` unset, so no announced size applies unless a test adds one. `format` keeps its
    // default, and `expected_path` relies on that default giving a .zip name.
    UpdateDescriptor descriptor_for(const std::string& name, const std::string& sha256,
                                    const std::string& version = "1.2.0") {
        UpdateDescriptor descriptor;
        descriptor.manifest_url = url_of("manifest.json");
        descriptor.package_url = url_of(name);
        descriptor.sha256 = sha256;
        descriptor.target_version = version;
        descriptor.platform = updater::current_platform_descriptor();
        return descriptor;
    }
    fs::path expected_path(const std::string& version = "1.2.0") const {
        return updates_dir() / "downloads" /
               ("serveur-stockage-" + version + "-" + updater::current_platform_descriptor().key +
                ".zip");
    }
};

TEST_F(PackageDownload, StreamsThePackageIntoAPrivateDownloadsFolder) {
    // The odd total makes a transfer in even-sized blocks end on a partial block, so a lost tail
    // would show up.
    const std::string bytes = package_bytes(3 * 1024 * 1024 + 17);
    serve("p.zip", bytes);

    const fs::path path = updater::download_update_package(
        descriptor_for("p.zip", support::crypto::sha256_hex(bytes)));

    EXPECT_EQ(path, expected_path());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(test_support::read_bytes(path) == bytes);
    // Masking with `all` keeps just the permission bits; the result must be exactly read, write
    // and search for the owner and nothing for anyone else.
    EXPECT_EQ(fs::status(updates_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(updates_dir() / "downloads").permissions() & fs::perms::all,
              fs::perms::owner_all);
    const auto requests = sim_->requests_to("/updates/p.zip");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST_F(PackageDownload, ReusesAVerifiedFileWithoutAnyRequest) {
    const std::string bytes = package_bytes(4096);
    fs::create_directories(expected_path().parent_path());
    test_support::write_bytes(expected_path(), bytes);

    // The named package is not on the server, so a request for it would fail. The file already in
    // place is accepted because its digest matches the descriptor.
    const fs::path path = updater::download_update_package(
        descriptor_for("never-served.zip", support::crypto::sha256_hex(bytes)));

    EXPECT_EQ(path, expected_path());
    EXPECT_EQ(update_requests(), 0u);
}

TEST_F(PackageDownload, ReplacesAStaleFileOfTheSameName) {
    fs::create_directories(expected_path().parent_path());
    // The old content has a different digest, so it can be neither reused nor kept as the
    // beginning of the new file.
    test_support::write_bytes(expected_path(), "an older download");
    const std::string bytes = package_bytes(5000);
    serve("p.zip", bytes);

    updater::download_update_package(descriptor_for("p.zip", support::crypto::sha256_hex(bytes)));

    EXPECT_TRUE(test_support::read_bytes(expected_path()) == bytes);
    EXPECT_EQ(update_requests(), 1u);
}

TEST_F(PackageDownload, DeletesAFileWhoseDigestDiffersCaseIncluded) {
    const std::string bytes = package_bytes(5000);
    serve("p.zip", bytes);
    std::string upper = support::crypto::sha256_hex(bytes);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The first digest belongs to other bytes. The second is the right digest in capitals, which
    // must be refused as well because the comparison is case-sensitive. Each round starts without
    // a file, since the one before had to delete its own.
    for (const std::string& expected : {support::crypto::sha256_hex("other bytes"), upper}) {
        try {
            updater::download_update_package(descriptor_for("p.zip", expected));
            FAIL() << "accepted a package whose digest is not " << expected;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), updater::DIGEST_MISMATCH_MESSAGE);
        }
        EXPECT_FALSE(fs::exists(expected_path()));
    }
}

TEST_F(PackageDownload, ATransferCutPartWayIsRetriedFromScratch) {
    const std::string bytes = package_bytes(400 * 1024);
    serve("p.zip", bytes);
    platform_sim::SimAnswer cut = test_support::answer_of(200, "application/zip", "");
    cut.body_file = served_dir() / "p.zip";
    // The connection drops after 102400 of the 409600 bytes, which leaves a partial file under the
    // final name.
    cut.drop_after_bytes = 100 * 1024;
    // The scripted answer serves the first request only; the second gets the complete file from
    // the served folder.
    sim_->script("GET", "/updates/p.zip", cut);
    const UpdateDescriptor descriptor = descriptor_for("p.zip", support::crypto::sha256_hex(bytes));

    EXPECT_THROW(updater::download_update_package(descriptor), support::http::HttpError);
    ASSERT_TRUE(fs::exists(expected_path()));  // the partial file stays
    EXPECT_LT(fs::file_size(expected_path()), bytes.size());

    // The partial file does not match the digest, so the package is requested again. Equal bytes
    // afterwards show that the new transfer replaced the partial content and was not appended to
    // it.
    EXPECT_EQ(updater::download_update_package(descriptor), expected_path());
    EXPECT_TRUE(test_support::read_bytes(expected_path()) == bytes);
    EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 2u);
}

// A package larger than its bound (the announced size, else the limit given) stops the
// transfer part-way and leaves no file; one announced beyond the limit is not even requested.
TEST_F(PackageDownload, APackageBeyondItsBoundStopsAndLeavesNothing) {
    // The package is 6 MiB and the bounds below are 2 MiB, so a transfer that has started must
    // stop about a third of the way through.
    const std::string bytes = package_bytes(6 * 1024 * 1024);
    serve("p.zip", bytes);
    const std::string digest = support::crypto::sha256_hex(bytes);
    struct BoundCase {
        std::string label;
        std::optional<std::uint64_t> announced;
        std::uint64_t limit;
        std::size_t requests;
    };
    for (const BoundCase& c : {
             BoundCase{"over the limit", std::nullopt, 2 * 1024 * 1024, 1},
             BoundCase{"over the announced size", 2 * 1024 * 1024, updater::PACKAGE_MAX_BYTES, 1},
             BoundCase{"announced over the limit", bytes.size(), 2 * 1024 * 1024, 0},
         }) {
        // The server's counter keeps growing from row to row, so each row compares the difference
        // with its expected number of requests.
        const std::size_t before = update_requests();
        UpdateDescriptor descriptor = descriptor_for("p.zip", digest);
        descriptor.size = c.announced;
        EXPECT_THROW(updater::download_update_package(descriptor, c.limit),
                     updater::PackageTooLargeError)
            << c.label;
        EXPECT_FALSE(fs::exists(expected_path())) << c.label;
        // Checking the whole folder also catches a partial file left under some other name.
        EXPECT_TRUE(fs::is_empty(updates_dir() / "downloads")) << c.label;
        EXPECT_EQ(update_requests() - before, c.requests) << c.label;
    }
    // Within its bound, the same package comes in whole.
    UpdateDescriptor descriptor = descriptor_for("p.zip", digest);
    descriptor.size = bytes.size();
    // The bounds are inclusive: the size equals both the announced size and the limit, and the
    // download is accepted.
    EXPECT_EQ(updater::download_update_package(descriptor, bytes.size()), expected_path());
}

TEST_F(PackageDownload, AFileShorterThanAnnouncedIsDeleted) {
    const std::string bytes = package_bytes(5000);
    serve("p.zip", bytes);
    UpdateDescriptor descriptor = descriptor_for("p.zip", support::crypto::sha256_hex(bytes));
    // One byte more than the real size. The digest is correct, so only the size check can refuse
    // the file.
    descriptor.size = bytes.size() + 1;
    try {
        updater::download_update_package(descriptor);
        FAIL() << "accepted a package shorter than announced";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), updater::SIZE_MISMATCH_MESSAGE);
    }
    EXPECT_FALSE(fs::exists(expected_path()));
}

TEST_F(PackageDownload, AnErrorStatusCreatesNoFile) {
    // The digest "ab" matches nothing, but it is not reached: the error status ends the download
    // first.
    EXPECT_THROW(updater::download_update_package(descriptor_for("absent.zip", "ab")),
                 support::http::HttpStatusError);
    EXPECT_FALSE(fs::exists(expected_path()));
}

TEST_F(PackageDownload, RefusesADescriptorWithoutDigestBeforeAnyActivity) {
    UpdateDescriptor descriptor = descriptor_for("p.zip", "");
    descriptor.sha256.reset();
    EXPECT_THROW(updater::download_update_package(descriptor), std::invalid_argument);
    EXPECT_EQ(update_requests(), 0u);
    // The update folder itself must still be absent, which shows that the digest is required
    // before any folder is created.
    EXPECT_FALSE(fs::exists(updates_dir()));
}

TEST_F(PackageDownload, TheFileNameNeverLeavesTheDownloadsFolder) {
    struct NameCase {
        std::optional<std::string> version;
        std::string format;
        std::string expected;
    };
    const std::string key = updater::current_platform_descriptor().key;
    for (const NameCase& c : {
             // Slashes, backslashes and colons become underscores, and the second dot of a ".."
             // pair does too. Thus "../" turns into ".__", and "../../etc/passwd" into
             // ".__.__etc_passwd". An absent version is written as "unknown", and a format other
             // than zip gets no extension.
             NameCase{"1.2.0", "zip", "serveur-stockage-1.2.0-" + key + ".zip"},
             NameCase{std::nullopt, "zip", "serveur-stockage-unknown-" + key + ".zip"},
             NameCase{"1.2.0", "tar.gz", "serveur-stockage-1.2.0-" + key},
             NameCase{"../../etc/passwd", "zip",
                      "serveur-stockage-.__.__etc_passwd-" + key + ".zip"},
             NameCase{"..\\..\\x", "zip", "serveur-stockage-.__.__x-" + key + ".zip"},
             NameCase{"1.2/../../x:y", "zip", "serveur-stockage-1.2_.__.__x_y-" + key + ".zip"},
         }) {
        UpdateDescriptor descriptor = descriptor_for("p.zip", "ab");
        descriptor.target_version = c.version;
        descriptor.format = c.format;
        // Only the path is computed, so these rows need neither a served package nor a valid
        // digest.
        const fs::path path = updater::_download_target_path(descriptor);
        // The parent must be the downloads folder itself, so a version text can add no further
        // folder level.
        EXPECT_EQ(path.parent_path(), updates_dir() / "downloads");
        EXPECT_EQ(path.filename().string(), c.expected) << c.version.value_or("<absent>");
        EXPECT_EQ(path.filename().string().find(".."), std::string::npos);
    }
}

TEST_F(PackageDownload, RefusesAnUpdateFolderThatIsALink) {
    fs::create_directories(work_dir_ / "elsewhere");
    // The link leads to an existing folder, so following it would work. The refusal must therefore
    // come from its being a link.
    fs::create_symlink(work_dir_ / "elsewhere", updates_dir());
    const std::string bytes = package_bytes(100);
    serve("p.zip", bytes);
    EXPECT_THROW(updater::download_update_package(
                     descriptor_for("p.zip", support::crypto::sha256_hex(bytes))),
                 fs::filesystem_error);
    // An empty target shows that nothing was written through the link, not even a downloads
    // folder, and the request count shows that the check comes before the transfer.
    EXPECT_TRUE(fs::is_empty(work_dir_ / "elsewhere"));
    EXPECT_EQ(update_requests(), 0u);
}

}  // namespace
}  // namespace update_test
