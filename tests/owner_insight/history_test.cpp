// The node's history: ring bounds, hourly aggregation, the sealed file's survival across a
// restart, damaged or foreign files set aside, and the sampler's counting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>

#include "common/leftovers.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "owner_insight/history_location.hpp"
#include "owner_insight/history_sampler.hpp"
#include "owner_insight/history_store.hpp"
#include "support/crypto.hpp"
#include "vault/local_vault.hpp"

namespace {

namespace fs = std::filesystem;
using tunnel_client::HistoryRings;
using tunnel_client::HistorySample;
using tunnel_client::HistoryStore;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2027-01-15 00:00:00 UTC, the start of an hour.
constexpr double kStart = static_cast<double>(1'800'000'000LL - 1'800'000'000LL % 3600);

// Derives the levels from one number so that a sample can be recognised later: value 5 gives 5
// used, 95 free, 50 blobs and 500 centimes. The counts stay fixed at one finished task and one
// good heartbeat, whatever the value.
HistorySample sample_at(double at, double value = 1.0) {
    HistorySample s;
    s.at = at;
    s.used_gb = value;
    s.free_gb = 100.0 - value;
    s.blobs = value * 10;
    s.tasks_done = 1;
    s.tasks_failed = 0;
    s.heartbeats_ok = 1;
    s.heartbeats_failed = 0;
    s.health_score = 90;
    s.earnings_centimes = value * 100;
    return s;
}

// Builds a 32-byte key of one repeated character, in base64 as the store takes it. Different
// characters give different keys, which is how a file from another node is imitated.
std::string key_b64(char fill) {
    return support::crypto::base64_encode(std::string(32, fill));
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The parent folder must already exist, since opening the stream does
// not create it.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Gives each test its own folder and an emptied journal, so that neither files nor log lines from
// an earlier test can satisfy a check.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qvix-history-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The state subfolder is deliberately not created here: the store has to make it, and its
        // permissions are checked later.
        file_ = dir_ / "state" / "history.bin";
        tunnel_client::clear_logs();
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of the fixture.
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    std::vector<std::string> journal_with(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : tunnel_client::journal_lines()) {
            if (line.find(text) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    fs::path dir_;
    fs::path file_;
};

// --- Rings -----------------------------------------------------------------------------------

TEST(HistoryRings, KeepOnlyTheNewestPointsWithinTheirBounds) {
    HistoryRings fine;
    const std::size_t extra = 50;
    // Values equal their index, so after 50 samples too many the oldest point left must carry the
    // value 50.
    for (std::size_t i = 0; i < tunnel_client::FINE_CAPACITY + extra; ++i) {
        fine.add(sample_at(kStart + 300.0 * static_cast<double>(i), static_cast<double>(i)));
    }
    ASSERT_EQ(fine.fine().size(), tunnel_client::FINE_CAPACITY);
    EXPECT_EQ(fine.fine().front().used_gb, static_cast<double>(extra));
    EXPECT_EQ(fine.fine().back().used_gb,
              static_cast<double>(tunnel_client::FINE_CAPACITY + extra - 1));

    // One sample an hour: each closes the hour before it.
    HistoryRings hourly;
    const std::size_t hours = tunnel_client::HOURLY_CAPACITY + 40;
    // The inclusive bound adds one sample more than there are hours to close, because the last
    // hour stays open. Hours 0 to hours - 1 are closed, and the first 40 of them are pushed out of
    // the ring.
    for (std::size_t i = 0; i <= hours; ++i) {
        hourly.add(sample_at(kStart + 3600.0 * static_cast<double>(i), static_cast<double>(i)));
    }
    ASSERT_EQ(hourly.hourly().size(), tunnel_client::HOURLY_CAPACITY);
    EXPECT_EQ(hourly.hourly().back().at, kStart + 3600.0 * static_cast<double>(hours - 1));
    EXPECT_EQ(hourly.hourly().front().at,
              kStart + 3600.0 * static_cast<double>(hours - tunnel_client::HOURLY_CAPACITY));
    EXPECT_LE(hourly.fine().size(), tunnel_client::FINE_CAPACITY);

    // A sample that is not later than the newest (a clock set back) is ignored.
    const std::size_t before = fine.fine().size();
    fine.add(sample_at(fine.fine().back().at - 10.0));
    EXPECT_EQ(fine.fine().size(), before);
}

TEST(HistoryRings, AnHourBecomesOnePointWhenTheNextHourOpens) {
    HistoryRings rings;
    // Twelve samples in the first hour: levels 1..12, one with unknown values.
    for (int i = 0; i < 12; ++i) {
        // The last of the twelve falls at 60 + 3300 = 3360 seconds, still inside the first hour.
        HistorySample s = sample_at(kStart + 60.0 + 300.0 * i, i + 1.0);
        s.tasks_done = i;    // 0 + 1 + ... + 11 = 66
        s.tasks_failed = 1;  // 12
        s.heartbeats_ok = 2;
        s.heartbeats_failed = i == 0 ? 1 : 0;
        // Six samples at 80 and six at 100 average to 90.
        s.health_score = i < 6 ? 80 : 100;
        if (i == 11) {
            s.used_gb = kNaN;  // unknown: left out of the mean
            s.blobs = kNaN;    // unknown: the last known value counts
        }
        rings.add(s);
    }
    EXPECT_TRUE(rings.hourly().empty()) << "the hour is still open";
    // Closing is triggered by a sample and not by a timer: this one, 30 seconds into the second
    // hour, turns the first into a point.
    rings.add(sample_at(kStart + 3600.0 + 30.0, 50.0));
    ASSERT_EQ(rings.hourly().size(), 1u);
    const HistorySample& hour = rings.hourly().front();
    EXPECT_EQ(hour.at, kStart);
    EXPECT_DOUBLE_EQ(hour.used_gb, 6.0);        // mean of 1..11
    EXPECT_DOUBLE_EQ(hour.free_gb, 100 - 6.5);  // mean of 99..88
    EXPECT_DOUBLE_EQ(hour.blobs, 110.0);        // last known: sample 11
    EXPECT_DOUBLE_EQ(hour.tasks_done, 66.0);
    EXPECT_DOUBLE_EQ(hour.tasks_failed, 12.0);
    EXPECT_DOUBLE_EQ(hour.heartbeats_ok, 24.0);
    EXPECT_DOUBLE_EQ(hour.heartbeats_failed, 1.0);
    // 24 good heartbeats out of 25 give 96 percent, computed from the hour's sums and not averaged
    // from per-sample rates.
    EXPECT_DOUBLE_EQ(hour.heartbeat_success_percent(), 2400.0 / 25.0);
    EXPECT_DOUBLE_EQ(hour.health_score, 90.0);
    EXPECT_DOUBLE_EQ(hour.earnings_centimes, 1200.0);  // last value

    // Hours without samples (the node was stopped) get no point; the next sampled one does.
    rings.add(sample_at(kStart + 5 * 3600.0 + 10.0, 7.0));
    ASSERT_EQ(rings.hourly().size(), 2u);
    // The point is stamped with the start of its hour, though its single sample came 30 seconds
    // later.
    EXPECT_EQ(rings.hourly().back().at, kStart + 3600.0);
    EXPECT_DOUBLE_EQ(rings.hourly().back().used_gb, 50.0);
}

TEST(HistoryRings, EncodingReadsBackTheSamePointsAndRejectsAnythingElse) {
    HistoryRings rings;
    for (int i = 0; i < 30; ++i) {
        // Thirty samples span more than two hours, so the hourly ring has points to encode as
        // well. The factor 0.37 gives fractions that would show any rounding on the way.
        HistorySample s = sample_at(kStart + 300.0 * i, i * 0.37);
        if (i == 3) {
            s.used_gb = kNaN;
        }
        rings.add(s);
    }
    const std::string bytes = rings.encode();
    const auto decoded = HistoryRings::decode(bytes);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->fine().size(), rings.fine().size());
    ASSERT_EQ(decoded->hourly().size(), rings.hourly().size());
    for (std::size_t i = 0; i < rings.fine().size(); ++i) {
        // same_as has to accept NaN against NaN, or the sample with the unknown level would fail
        // here.
        EXPECT_TRUE(decoded->fine()[i].same_as(rings.fine()[i])) << i;
    }

    std::string reordered = bytes;
    // The second fine sample's time set before the first: not a history.
    const double earlier = kStart - 1.0;
    // Skips a 16-byte header and one 80-byte sample, ten doubles of 8 bytes, to reach the time of
    // the next. Changing the encoded layout means changing this offset.
    std::memcpy(reordered.data() + 16 + 80, &earlier, 8);
    // Besides the empty input, these are one byte too few, one too many, wrong leading bytes, and
    // times out of order. Length must match exactly, so trailing data is refused too.
    const std::string cases[] = {"", bytes.substr(0, bytes.size() - 1), bytes + "x",
                                 "XXXX" + bytes.substr(4), reordered};
    for (const auto& bad : cases) {
        EXPECT_FALSE(HistoryRings::decode(bad).has_value()) << bad.size();
    }
}

// --- The file --------------------------------------------------------------------------------

using HistoryFile = TempDir;

TEST_F(HistoryFile, SurvivesARestartSealedOwnerOnlyAndWithoutTheKey) {
    const std::string key = key_b64('k');
    {
        HistoryStore store(file_);
        // No key yet: memory only.
        store.record(sample_at(kStart, 0), "");
        EXPECT_FALSE(fs::exists(file_));
        for (int i = 1; i < 20; ++i) {
            // The first keyed call also has to save the point held in memory until then, since the
            // reopened store is expected to return it.
            store.record(sample_at(kStart + 300.0 * i, i), key);
        }
    }
    ASSERT_TRUE(fs::exists(file_));
    struct stat file_stat {};
    struct stat dir_stat {};
    ASSERT_EQ(::stat(file_.c_str(), &file_stat), 0);
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &dir_stat), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions alone.
    EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
    EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
    // Nothing but the file: no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
              1);
    const std::string bytes = read_bytes(file_);
    // The eight-byte marker stays readable in front of the sealed part.
    EXPECT_EQ(bytes.substr(0, 8), "QVXHIST1");
    // The key is searched for in both forms, the base64 text here and the raw bytes next.
    EXPECT_EQ(bytes.find(key), std::string::npos);
    EXPECT_EQ(bytes.find(std::string(32, 'k')), std::string::npos);
    EXPECT_EQ(bytes.find("QVHR"), std::string::npos) << "the rings are sealed";

    // A new run: its first sample with the key reads the file and puts it first.
    HistoryStore reopened(file_);
    reopened.record(sample_at(kStart + 300.0 * 20, 20), key);
    const HistoryRings rings = reopened.rings();
    // Points 0 to 19 come from the file and point 20 from this run.
    ASSERT_EQ(rings.fine().size(), 21u);
    for (int i = 0; i <= 20; ++i) {
        EXPECT_TRUE(rings.fine()[i].same_as(sample_at(kStart + 300.0 * i, i))) << i;
    }
    // The newest sample lies at 6000 seconds, inside the second hour, so only the first hour has
    // closed.
    ASSERT_EQ(rings.hourly().size(), 1u);
    EXPECT_EQ(rings.hourly().front().at, kStart);
    EXPECT_TRUE(journal_with("Fichier d'historique").empty());
}

// What a write killed before its rename left is removed at the first write of a run; a
// temporary file of this run and other names stay.
TEST_F(HistoryFile, TemporaryFilesOfKilledWritesAreSweptAtTheFirstWrite) {
    fs::create_directories(file_.parent_path());
    const std::string prefix(tunnel_client::HISTORY_TEMP_PREFIX);
    const std::string suffix(tunnel_client::HISTORY_TEMP_SUFFIX);
    test_support::plant_old_file(file_.parent_path() /
                                 (prefix + support::crypto::random_hex(16) + suffix));
    test_support::plant_old_file(file_.parent_path() /
                                 (prefix + support::crypto::random_hex(16) + suffix));
    const std::string fresh = prefix + support::crypto::random_hex(16) + suffix;
    write_bytes(file_.parent_path() / fresh, "being written");
    const std::set<std::string> foreign = {"qvix-notifications-1.tmp", prefix + "1.bak",
                                           "history.bin.set-aside"};
    for (const std::string& name : foreign) {
        test_support::plant_old_file(file_.parent_path() / name);
    }

    HistoryStore store(file_);
    store.record(sample_at(kStart), key_b64('k'));

    std::set<std::string> expected = foreign;
    expected.insert({fresh, file_.filename().string()});
    EXPECT_EQ(test_support::names_in(file_.parent_path()), expected);
}

TEST_F(HistoryFile, DamagedOrForeignFilesAreSetAsideAndTheHistoryRestarts) {
    const std::string key = key_b64('k');
    {
        HistoryStore store(file_);
        for (int i = 0; i < 5; ++i) {
            store.record(sample_at(kStart + 300.0 * i, i), key);
        }
    }
    const std::string good = read_bytes(file_);
    std::string flipped = good;
    // Flips a single bit and keeps the length, so a size check alone could not catch it.
    flipped[flipped.size() / 2] ^= 0x01;
    std::string foreign;
    {
        const fs::path other = dir_ / "other" / "history.bin";
        HistoryStore store(other);
        // This file is well formed and properly sealed, but under a different key, so opening it
        // with this node's key must fail.
        store.record(sample_at(kStart), key_b64('o'));
        foreign = read_bytes(other);
    }
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a flipped byte", flipped},
        {"cut short", good.substr(0, good.size() - 20)},
        {"another node's key", foreign},
        {"not a history", "name,value\n1,2\n"},
        {"far too large", std::string(2 * 1024 * 1024, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnel_client::clear_logs();
        // From the second case on, a set-aside file from the previous case already exists. The
        // byte comparison below therefore also requires the store to replace it.
        write_bytes(file_, c.bytes);
        HistoryStore store(file_);
        // Two hours is later than the points of the good file, so had the damaged file been read
        // anyway, they would stay in the ring and the count would be six instead of one.
        store.record(sample_at(kStart + 7200.0), key);
        const HistoryRings rings = store.rings();
        ASSERT_EQ(rings.fine().size(), 1u) << "only this run's point";
        const fs::path aside = fs::path(file_.string() + ".set-aside");
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(read_bytes(aside), c.bytes) << "kept as it was";
        const auto lines = journal_with("mis de côté sous " + aside.string());
        // One bad file must give one warning, not one for each attempt to read or write.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[WARNING] [SYSTEM]"), std::string::npos);
        // The new file holds this run's point and reads back.
        HistoryStore again(file_);
        // The first store is still alive here, so finding its point proves that record writes at
        // once and does not wait for the destructor.
        again.record(sample_at(kStart + 7500.0), key);
        EXPECT_EQ(again.rings().fine().size(), 2u);
    }
}

TEST(HistoryLocation, StateDirectoryFirstThenTheUsersStateFolder) {
    using tunnel_client::HistoryFolderSources;
    // The first source may be a colon-separated list, of which the first entry is used. It wins
    // over the home folder, which is also set here.
    EXPECT_EQ(tunnel_client::history_file_for({"/var/lib/quarvix:/other", "", "/home/a", ""}),
              fs::path("/var/lib/quarvix/quarvix-history/history.bin"));
    EXPECT_EQ(tunnel_client::history_file_for({"", "/home/a/.st", "/home/a", ""}),
              fs::path("/home/a/.st/quarvix-server/history.bin"));
    EXPECT_EQ(tunnel_client::history_file_for({"", "", "/home/a", ""}),
              fs::path("/home/a/.local/state/quarvix-server/history.bin"));
    // Relative paths are refused rather than resolved against the working directory, and with no
    // usable source there is no file location.
    EXPECT_EQ(tunnel_client::history_file_for({"relative", "relative", "", ""}), std::nullopt);
}

// --- The sampler -----------------------------------------------------------------------------

TEST(HistorySampler, OneSamplePerFiveMinuteSlotCountingSinceThePreviousOne) {
    using support::Json;
    tunnel_client::HistorySampler sampler;
    const Json snapshot = {{"free_disk_go", 250.5},
                           {"limite_stockage_go", 100},
                           {"score_sante", 87},
                           {"gains", {{"total_centimes", 1234}}}};
    Json state = {{"task_success_total", 3},
                  {"task_failure_total", 1},
                  {"heartbeat_success_total", 4},
                  {"heartbeat_failure_total", 0}};
    EXPECT_TRUE(sampler.due(kStart + 10.5));
    // take also remembers the counters and the slot for the next call, so the calls must follow in
    // time order. The first call has no earlier counters and reports the totals themselves.
    const HistorySample first =
        sampler.take(kStart + 10.5, snapshot, state, vault::BlobTotals{3, 3221225472ULL});
    // The time is cut down to the whole second.
    EXPECT_EQ(first.at, kStart + 10.0);
    // 3221225472 bytes are 3 * 2^30, so a gigabyte here means 1024 cubed.
    EXPECT_DOUBLE_EQ(first.used_gb, 3.0);
    EXPECT_DOUBLE_EQ(first.free_gb, 100.0);  // the declared limit is the smaller
    EXPECT_DOUBLE_EQ(first.blobs, 3.0);
    EXPECT_DOUBLE_EQ(first.tasks_done, 3.0);
    EXPECT_DOUBLE_EQ(first.tasks_failed, 1.0);
    EXPECT_DOUBLE_EQ(first.heartbeats_ok, 4.0);
    EXPECT_DOUBLE_EQ(first.health_score, 87.0);
    EXPECT_DOUBLE_EQ(first.earnings_centimes, 1234.0);

    EXPECT_FALSE(sampler.due(kStart + 299.0)) << "same slot";
    // Slots are aligned to the clock, not counted from the last sample: this one is due after only
    // 289.5 seconds.
    EXPECT_TRUE(sampler.due(kStart + 300.0));
    state["task_success_total"] = 5;
    state["heartbeat_failure_total"] = 2;
    const HistorySample second = sampler.take(kStart + 300.0, snapshot, state, std::nullopt);
    // Total 5 less the 3 already counted leaves 2. Totals that did not move, such as the failed
    // tasks, give 0.
    EXPECT_DOUBLE_EQ(second.tasks_done, 2.0);
    EXPECT_DOUBLE_EQ(second.tasks_failed, 0.0);
    EXPECT_DOUBLE_EQ(second.heartbeats_ok, 0.0);
    EXPECT_DOUBLE_EQ(second.heartbeats_failed, 2.0);
    // Missing totals become NaN and not 0, which would read as an empty vault.
    EXPECT_TRUE(std::isnan(second.used_gb)) << "vault unknown";
    EXPECT_TRUE(std::isnan(second.blobs));

    // Counters reset (a runtime state saved back to its defaults): counted from zero.
    state["task_success_total"] = 1;
    const HistorySample third = sampler.take(kStart + 600.0, snapshot, state, std::nullopt);
    // The total fell from 5 to 1, so a plain difference would be -4. The new total is taken as the
    // count instead.
    EXPECT_DOUBLE_EQ(third.tasks_done, 1.0);
}

}  // namespace
