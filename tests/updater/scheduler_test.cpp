// The update scheduler: its guards, its stages in the update state map, and the start of the
// update helper, against the simulator over real TLS.
#include "updater/scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime_paths.hpp"
#include "update_fixtures.hpp"
#include "update_server_fixture.hpp"
#include "updater/blocked_update.hpp"
#include "updater/platform_descriptor.hpp"
#include "updater/update_clock.hpp"
#include "updater/update_state.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using support::Json;
using updater::SchedulingResult;

// Shared base of the suites below. The inherited fixture serves the files and counts the requests;
// this class adds one fixed way to call the scheduler and a reader for the state map it leaves
// behind.
class Scheduler : public UpdateServerFixture {
  protected:
    // Fixes the local version at 1.1.0, so every target in this file is judged against it: 1.0.9
    // is older, 1.2.0 is newer. An exception from the scheduler passes through to the test.
    SchedulingResult schedule(const std::string& url, const std::optional<std::string>& target) {
        return updater::schedule_automatic_update(
            url, "1.1.0", target, "Notes", [this](const Json& changes) {
                // Only the stage of each reported change is kept, in the order reported, so a test
                // can compare the whole path and not just the final stage.
                stages_.push_back(support::as_text(support::member(changes, "auto_update_stage")));
            });
    }

    // Loads the state again on each call, so it shows what the scheduler really saved. Callers
    // compare with "" where a key should hold nothing.
    std::string map_text(const std::string& key) const {
        return support::as_text(support::member(updater::_load_runtime_state(), key));
    }

    // Grows over all the calls of one test and is never cleared here, so compare it before a
    // second call to schedule().
    std::vector<std::string> stages_;
};

// One row: the inputs of a call and the answer expected from it.
struct GuardCase {
    std::string label;
    // A path on the simulator, made absolute by the test; empty means that no URL is given.
    std::string update_url;
    std::optional<std::string> target;
    // Saved before the call and expected back unchanged after it.
    Json map;
    std::string status;
    std::string reason;
};

class SchedulerGuards : public Scheduler, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(SchedulerGuards, AnswerAtOnceWithoutTouchingAnything) {
    const GuardCase& c = GetParam();
    updater::_save_runtime_state(c.map);
    // An empty path stays an empty URL instead of going through url_of, so that the missing-URL
    // guard is the one that answers.
    const std::string url = c.update_url.empty() ? "" : url_of(c.update_url);

    const SchedulingResult result = schedule(url, c.target);

    EXPECT_EQ(result.status, c.status) << c.label;
    EXPECT_EQ(result.reason, c.reason) << c.label;
    // The whole map is compared, so a stray stage or pending version written by a guard would
    // show, even under a key no row mentions.
    EXPECT_EQ(updater::_load_runtime_state(), c.map) << c.label;
    EXPECT_TRUE(stages_.empty()) << c.label;
    // The guards decide from the arguments and the map alone, before the manifest is asked for.
    EXPECT_EQ(update_requests(), 0u) << c.label;
}

// The rows also pin order and comparison. The second has a blocked version and no URL, and answers
// no_update_url, so the URL is checked before the block. Spaces around a version do not count ("
// 1.1.0 " is current), and 1.2 equals 1.2.0. A pending version holds in an early stage and in the
// last one alike.
INSTANTIATE_TEST_SUITE_P(
    Table, SchedulerGuards,
    ::testing::Values(
        GuardCase{"no update URL", "", "1.2.0", Json::object(), "skipped", "no_update_url"},
        GuardCase{"blank update URL", "", "1.2.0", Json{{"blocked_update_version", "1.2.0"}},
                  "skipped", "no_update_url"},
        GuardCase{"same version", "manifest.json", " 1.1.0 ", Json::object(), "skipped",
                  "already_current"},
        GuardCase{"older version", "manifest.json", "1.0.9", Json::object(), "skipped",
                  "already_current"},
        GuardCase{"blocked version", "manifest.json", "1.2.0",
                  Json{{"blocked_update_version", " 1.2.0 "}}, "blocked", "blocked_version"},
        GuardCase{"blocked under another spelling", "manifest.json", "1.2",
                  Json{{"blocked_update_version", "1.2.0"}}, "blocked", "blocked_version"},
        GuardCase{"pending download", "manifest.json", "1.2.0",
                  Json{{"pending_update_version", "1.2.0"}, {"auto_update_stage", "downloading"}},
                  "pending", "same_version_already_pending"},
        GuardCase{"pending install", "manifest.json", "1.2.0",
                  Json{{"pending_update_version", "1.2.0"},
                       {"auto_update_stage", "installing_scheduled"}},
                  "pending", "same_version_already_pending"}));

// A version whose apply failed is blocked for BLOCKED_UPDATE_DELAY, or until a newer version
// is announced; the clock is the test's.
struct BlockCase {
    std::string label;
    // The target handed to the scheduler, which may differ from the version the published manifest
    // names.
    std::string announced;
    std::string manifest_version;
    double seconds_after_failure;
    std::string status;  // "blocked" (record kept) or "scheduled" (record lifted)
    // Left empty in the blocked rows, where the log is not checked.
    std::string lift_line;
};

class BlockedVersion : public Scheduler, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockedVersion, LiftsAfterItsDelayOrForANewerVersion) {
    const BlockCase& c = GetParam();
    // The lifted rows run through to the start of the helper, and would throw if none were
    // installed.
    install_recording_helper();
    double now = 1800000000.0;
    // The clock reads the local variable by reference, so adding to `now` further down moves the
    // scheduler's time without any waiting.
    updater::set_update_clock([&now] { return now; });
    const updater::BlockedUpdate blocked =
        updater::record_blocked_update({"1.2.0", "Espace disque insuffisant."});
    // The delay is 86400 seconds, so the block recorded at 1800000000 ends at 1800086400.
    EXPECT_EQ(blocked.until, now + 24 * 3600);
    updater::mark_boot_version_state("1.1.0");  // the node's start reads the record
    EXPECT_EQ(map_text("blocked_update_reason"), "Espace disque insuffisant.");
    const std::string url = publish(c.manifest_version);

    now += c.seconds_after_failure;
    const SchedulingResult result = schedule(url, c.announced);

    EXPECT_EQ(result.status, c.status) << c.label;
    const bool lifted = c.status == "scheduled";
    // The record on disk and the copy in the map must go together: a file left behind would bring
    // the block back at the next start.
    EXPECT_EQ(fs::exists(updater::blocked_update_file()), !lifted) << c.label;
    EXPECT_EQ(map_text("blocked_update_version"), lifted ? "" : "1.2.0") << c.label;
    if (lifted) {
        EXPECT_NE(update_log_.str().find("[INFO] [UPDATE] " + c.lift_line), std::string::npos)
            << c.label << "\n"
            << update_log_.str();
        // The helper runs detached, so schedule() can return before it has written its record.
        EXPECT_TRUE(wait_until([&] { return fs::exists(helper_record()); })) << c.label;
    } else {
        // Only the package is ruled out. The manifest may well be fetched, as when 1.3.0 is
        // announced and only the manifest reveals the blocked 1.2.0.
        EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 0u) << c.label;
    }
}

// The first and fourth rows frame the limit: at 86399 seconds the version is still blocked, at
// 86400 it is free. A newer version needs no delay and lifts the block after 60 seconds, but only
// if the manifest names it too.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockedVersion,
    ::testing::Values(BlockCase{"within the delay", "1.2.0", "1.2.0", 24 * 3600 - 1, "blocked", ""},
                      BlockCase{"under another spelling", "1.2", "1.2", 3600, "blocked", ""},
                      BlockCase{"announced newer, but the manifest names the blocked one", "1.3.0",
                                "1.2.0", 3600, "blocked", ""},
                      BlockCase{"once the delay is over", "1.2.0", "1.2.0", 24 * 3600, "scheduled",
                                "Blocage de la version 1.2.0 levé: le délai est écoulé."},
                      BlockCase{
                          "a newer version", "1.3.0", "1.3.0", 60, "scheduled",
                          "Blocage de la version 1.2.0 levé: la version 1.3.0 est annoncée."}));

TEST_F(Scheduler, AFailedAttemptIsNotRetriedForTheSameVersion) {
    // No manifest at that address yet: the attempt fails while resolving.
    EXPECT_THROW(schedule(url_of("manifest.json"), "1.2.0"), std::exception);
    // The failure leaves the stage and the pending version in the map; these two are what stop the
    // next attempt.
    EXPECT_EQ(map_text("auto_update_stage"), "downloading");
    EXPECT_EQ(map_text("pending_update_version"), "1.2.0");
    EXPECT_EQ(map_text("auto_update_message"),
              "Téléchargement automatique de la mise à jour en cours.");
    const std::size_t requests = update_requests();

    // The same attempt could now get its manifest, so the answer below comes from the map and not
    // from a server that still has nothing to offer.
    publish("1.2.0");
    const SchedulingResult again = schedule(url_of("manifest.json"), "1.2.0");

    EXPECT_EQ(again.status, "pending");
    EXPECT_EQ(again.reason, "same_version_already_pending");
    EXPECT_EQ(again.target_version, "1.2.0");
    EXPECT_EQ(update_requests(), requests);
    // Another announced version is tried at once.
    EXPECT_THROW(schedule(url_of("manifest.json"), "1.3.0"), std::runtime_error);
    // The count shows that 1.3.0 got past the pending guard and reached the server; the exception
    // alone would not say how far it went.
    EXPECT_GT(update_requests(), requests);
}

// The announced 1.2.0 passes the guards, and only the manifest shows that 1.1.0 is the latest.
TEST_F(Scheduler, AManifestThatIsNotNewerBringsTheMapBackToIdle) {
    const std::string url = publish("1.1.0");

    const SchedulingResult result = schedule(url, "1.2.0");

    EXPECT_EQ(result.status, "skipped");
    EXPECT_EQ(result.reason, "already_current_after_manifest");
    EXPECT_EQ(map_text("auto_update_stage"), "idle");
    EXPECT_EQ(map_text("auto_update_message"), "La version locale est déjà à jour.");
    // Clearing this is what lets the second call below through; left at 1.2.0, it could be taken
    // for an update under way.
    EXPECT_EQ(map_text("pending_update_version"), "");
    EXPECT_EQ(stages_, (std::vector<std::string>{"downloading", "idle"}));
    // Nothing is kept from it: the next pass asks again.
    EXPECT_EQ(schedule(url, "1.2.0").reason, "already_current_after_manifest");
    // One request for each of the two calls.
    EXPECT_EQ(sim_->requests_to("/updates/manifest.json").size(), 2u);
    EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 0u);
}

TEST_F(Scheduler, APackageWithoutDigestIsNeverDownloaded) {
    // An update URL that points straight at a package, and a manifest that names no digest.
    const std::string direct = serve("direct.zip", package_bytes(1000));
    const std::string manifest =
        serve("m.json", Json{{"latest_version", "1.3.0"}, {"url", url_of("p.zip")}}.dump());
    // The two versions must differ: the first failure leaves 1.2.0 pending, and the same version
    // again would be answered "pending" instead of throwing.
    for (const auto& [url, version] :
         {std::pair{direct, std::string("1.2.0")}, std::pair{manifest, std::string("1.3.0")}}) {
        EXPECT_THROW(schedule(url, version), std::runtime_error) << url;
        EXPECT_EQ(map_text("auto_update_stage"), "downloading");
        EXPECT_EQ(map_text("pending_update_version"), version);
    }
    EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 0u);
    // The refusal comes before even the downloads folder is made.
    EXPECT_FALSE(fs::exists(updates_dir() / "downloads"));
}

TEST_F(Scheduler, APackageThatIsNotAZipArchiveIsRefusedBeforeTheHelperStarts) {
    // With a helper in place, its absence cannot be what makes the call throw.
    install_recording_helper();
    // Given in capitals, while the expected message has "tar.gz": the format is lowercased before
    // it is judged.
    const std::string url = publish("1.2.0", Json{{"format", "TAR.GZ"}});

    try {
        schedule(url, "1.2.0");
        // Reached only if nothing was thrown; without it the test would pass over a package that
        // was accepted.
        FAIL() << "a tar.gz package was scheduled";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Format de package « tar.gz » refusé: seules les archives ZIP sont supportées "
                  "pour la mise à jour automatique.");
    }
    EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 0u);
    EXPECT_EQ(map_text("auto_update_stage"), "downloading");
    EXPECT_FALSE(fs::exists(helper_record()));
}

// No helper is installed here, so everything up to the verified download succeeds and only the
// last step fails.
TEST_F(Scheduler, AMissingHelperStopsAtDownloaded) {
    const std::string url = publish("1.2.0");

    try {
        schedule(url, "1.2.0");
        FAIL() << "scheduled without a helper";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Helper de mise à jour introuvable: " +
                      (install_dir() / runtime_paths::updater_executable_name()).string());
    }
    EXPECT_EQ(map_text("auto_update_stage"), "downloaded");
    EXPECT_EQ(map_text("auto_update_message"), "Package 1.2.0 téléchargé. Installation planifiée.");
    EXPECT_EQ(map_text("pending_update_version"), "1.2.0");
    // The verified package stays and is used again: a second attempt after a restart of the
    // node (an empty map) downloads nothing.
    updater::_save_runtime_state(Json::object());
    // The map had to be emptied first, or 1.2.0 would still be pending and the call would return
    // without trying. It throws again for want of a helper, yet the package count below stays at
    // one.
    EXPECT_THROW(schedule(url, "1.2.0"), std::runtime_error);
    EXPECT_EQ(sim_->requests_to("/updates/p.zip").size(), 1u);
}

TEST_F(Scheduler, StartsACopyOfTheHelperDetachedWithThePackagedCommandLine) {
    install_recording_helper();
    const std::string url = publish("1.2.0");

    const SchedulingResult result = schedule(url, "1.2.0");

    EXPECT_EQ(result.status, "scheduled");
    EXPECT_EQ(result.reason, "");
    EXPECT_EQ(result.target_version, "1.2.0");
    // The name carries the version and the platform key, so packages for different versions or
    // platforms do not overwrite each other.
    const fs::path package =
        updates_dir() / "downloads" /
        ("serveur-stockage-1.2.0-" + updater::current_platform_descriptor().key + ".zip");
    EXPECT_EQ(result.package_path, package.string());
    EXPECT_EQ(stages_,
              (std::vector<std::string>{"downloading", "downloaded", "installing_scheduled"}));
    EXPECT_EQ(map_text("auto_update_stage"), "installing_scheduled");
    EXPECT_EQ(map_text("auto_update_message"),
              "Mise à jour 1.2.0 planifiée. Redémarrage automatique du logiciel.");
    EXPECT_EQ(map_text("last_downloaded_version"), "1.2.0");
    EXPECT_EQ(map_text("update_downloaded_package"), package.string());
    EXPECT_EQ(map_text("last_update_manifest_url"), url);
    EXPECT_EQ(map_text("release_notes"), "Notes");

    // An assertion, because the lines below read the record and index into it.
    ASSERT_TRUE(wait_until([&] { return fs::exists(helper_record()); }))
        << "the helper did not start";
    const std::vector<std::string> record = lines_of(read_bytes(helper_record()));
    // Two leading lines, the second being the working folder, then the 13 arguments compared
    // below.
    ASSERT_EQ(record.size(), 2u + 13u);
    EXPECT_EQ(fs::path(record[1]), install_dir());  // its working folder
    // The parent is this test process, since the scheduler runs inside it.
    const std::vector<std::string> arguments(record.begin() + 2, record.end());
    // The packaged command line, then the update folder the node uses, for the helper's backup.
    EXPECT_EQ(arguments, (std::vector<std::string>{
                             "apply", "--package", package.string(), "--version", "1.2.0",
                             "--parent-pid", std::to_string(::getpid()), "--restart-executable",
                             runtime_paths::current_executable_path().string(), "--install-dir",
                             install_dir().string(), "--updates-dir", updates_dir().string()}));

    // The copy that ran lies in the downloads folder, executable, and the installed helper is
    // left for the helper to replace.
    std::vector<fs::path> copies;
    // The package lies in the same folder, so the copy is picked out by its prefix; the rest of
    // its name is left open.
    for (const auto& entry : fs::directory_iterator(updates_dir() / "downloads")) {
        if (entry.path().filename().string().starts_with("runtime-helper-")) {
            copies.push_back(entry.path());
        }
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    // Equal bytes show both that the copy is complete and that the installed helper is still there
    // to be read.
    EXPECT_EQ(read_bytes(copies[0]),
              read_bytes(install_dir() / runtime_paths::updater_executable_name()));
    EXPECT_NE(update_log_.str().find("[INFO] [UPDATE] Mise à jour automatique 1.2.0 téléchargée "
                                     "pour " +
                                     updater::current_platform_descriptor().key +
                                     ". Redémarrage planifié."),
              std::string::npos)
        << update_log_.str();
}

}  // namespace
}  // namespace update_test
