// The vault survives a process killed in the middle of a store: after any SIGKILL every record
// of the index still authenticates, every blob it names reads back with its original bytes,
// and every blob stored before the kill is still there. A child process stores one blob; the parent
// kills it at a spread of points, then checks the vault from outside.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_bytes.hpp"
#include "common/vault_records.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "vault/local_vault.hpp"

namespace {
namespace fs = std::filesystem;
using support::Json;
using vault::LocalVault;

constexpr std::size_t MIB = 1048576;
constexpr int ROUNDS = 25;
constexpr long long SEGMENT_MB = 4;

using test_support::read_bytes;
using test_support::write_bytes;

std::string pattern(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        content[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) % 251);
    }
    return content;
}

// A fixed key: the parent and every child open the same vault.
support::crypto::Aes256Key fixed_key() {
    support::crypto::Aes256Key key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    return key;
}

std::string fixed_key_b64() {
    const support::crypto::Aes256Key key = fixed_key();
    return support::crypto::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::size_t regular_files_under(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error))
            ++count;
    }
    return count;
}

// Whether the index's write-ahead log holds anything: a record is being written or was just
// committed and not yet folded into the database.
bool index_log_in_use(const fs::path& vault_dir) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(vault_dir / "index.db-wal", error);
    return !error && size > 0;
}

// Where a round's kill lands. A timed kill fires after a delay taken from a fixed sequence;
// the other two watch the vault folder and fire as soon as the child has written a new object
// or started writing the index's log. Watching may miss a short window, in which case the
// kill lands later: the checks hold wherever it lands, so no verdict depends on timing.
enum class KillPoint { after_delay, after_new_object, during_index_save };

class VaultCrashSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("qvix-crash-test-" + support::crypto::random_hex(8));
        fs::create_directories(base_ / "incoming");
        storage_ = base_ / "storage";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    LocalVault open() { return LocalVault(storage_, fixed_key_b64(), SEGMENT_MB); }

    // Stores a blob from the parent and remembers its digest as confirmed.
    void store_confirmed(const std::string& blob_id, const std::string& content, bool segment) {
        const fs::path file = base_ / "incoming" / blob_id;
        write_bytes(file, content);
        open().store_blob(blob_id, file, segment);
        confirmed_[blob_id] = support::crypto::sha256_hex(content);
    }

    // Every record of the index decrypted with the test's own key, read straight from the
    // database (which recovers from the killed writer's log).
    Json decrypted_index() {
        Json index = Json::object();
        index["objects"] =
            test_support::vault_records(storage_ / ".qvix-vault" / "index.db", fixed_key());
        return index;
    }

    // Forks a child that stores `blob_id` from `file` and exits; returns its pid.
    pid_t start_store_in_child(const std::string& blob_id, const fs::path& file, bool segment) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int status = 0;
            try {
                open().store_blob(blob_id, file, segment);
            } catch (...) {
                status = 1;
            }
            // No test teardown, no atexit handlers in the child.
            ::_exit(status);
        }
        return pid;
    }

    // Kills the child at the chosen point (or lets it finish if it gets there first) and
    // reaps it. Watching ends at the child's exit or after 10 s at worst. Returns false when
    // the child finished first.
    bool kill_at(pid_t child, KillPoint point, int round) {
        const fs::path vault_dir = storage_ / ".qvix-vault";
        const std::size_t objects_before = regular_files_under(vault_dir / "objects");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A fixed, spread sequence of delays: 0 to 80 ms in uneven steps, reaching past the end of
        // a whole store here, so kills fall before, inside and after it.
        const auto delay = std::chrono::microseconds((round * 6151) % 80000);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child)
                return false;  // finished first: a completed store is checked too
            bool fire = std::chrono::steady_clock::now() >= deadline;
            switch (point) {
                case KillPoint::after_delay:
                    fire = fire || std::chrono::steady_clock::now() - start >= delay;
                    break;
                case KillPoint::after_new_object:
                    fire = fire || regular_files_under(vault_dir / "objects") > objects_before;
                    break;
                case KillPoint::during_index_save:
                    fire = fire || index_log_in_use(vault_dir);
                    break;
            }
            if (fire)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }

    // The invariant after any kill: every record authenticates, the index names only known
    // blobs, each of which reads back with its original digest, and nothing confirmed earlier
    // is lost.
    // Returns the ids the index names.
    std::vector<std::string> check_vault(const std::map<std::string, std::string>& known) {
        std::vector<std::string> named;
        Json index;
        EXPECT_NO_THROW(index = decrypted_index());
        const Json* objects = support::member(index, "objects");
        EXPECT_TRUE(objects != nullptr && objects->is_object());
        if (objects == nullptr || !objects->is_object())
            return named;

        LocalVault vault = open();
        for (const auto& [blob_id, descriptor] : objects->items()) {
            named.push_back(blob_id);
            const auto digest = known.find(blob_id);
            EXPECT_NE(digest, known.end()) << "index names an unknown blob " << blob_id;
            // Only objects are ever named.
            if (const Json* paths = support::member(descriptor, "paths")) {
                for (const Json& path : *paths)
                    EXPECT_EQ(support::as_text(path).rfind(".qvix-vault/objects/", 0), 0u);
            }
            EXPECT_TRUE(vault.has_blob(blob_id));
            try {
                const vault::MaterializedBlob blob = vault.materialize_blob(blob_id);
                if (digest != known.end()) {
                    EXPECT_EQ(support::crypto::sha256_file_hex(blob.path), digest->second)
                        << blob_id;
                }
                if (blob.temporary)
                    fs::remove(blob.path);
            } catch (const std::exception& error) {
                ADD_FAILURE() << blob_id << " does not read back: " << error.what();
            }
        }
        for (const auto& [blob_id, digest] : confirmed_) {
            EXPECT_NE(std::find(named.begin(), named.end(), blob_id), named.end())
                << "confirmed blob lost: " << blob_id;
        }
        return named;
    }

    fs::path base_;
    fs::path storage_;
    std::map<std::string, std::string> confirmed_;  // blob id -> SHA-256 of its content
};

TEST_F(VaultCrashSafetyTest, KilledStoreLeavesIndexReadableAndEveryNamedBlobIntact) {
    store_confirmed("base-small", pattern(1000, 1), false);
    store_confirmed("base-single", pattern(2 * MIB + 17, 2), false);
    store_confirmed("base-segmented", pattern(SEGMENT_MB * MIB + 5, 3), true);

    const KillPoint points[] = {KillPoint::after_delay, KillPoint::after_new_object,
                                KillPoint::after_delay, KillPoint::during_index_save};
    int stored_whole = 0;
    int killed = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool segment = round % 2 == 0;
        // Segmented stores write two objects (4 MiB and 1 MiB); single ones move one file.
        const std::string content =
            pattern(segment ? SEGMENT_MB * MIB + MIB : 3 * MIB, static_cast<unsigned>(round + 10));
        const std::string blob_id = "crash-" + std::to_string(round);
        const fs::path file = base_ / "incoming" / blob_id;
        write_bytes(file, content);

        std::map<std::string, std::string> known = confirmed_;
        known[blob_id] = support::crypto::sha256_hex(content);

        const pid_t child = start_store_in_child(blob_id, file, segment);
        ASSERT_GT(child, 0);
        if (kill_at(child, points[round % 4], round))
            ++killed;

        const std::vector<std::string> named = check_vault(known);
        if (std::find(named.begin(), named.end(), blob_id) != named.end()) {
            confirmed_[blob_id] = known[blob_id];
            ++stored_whole;
        }
        // A killed child gets no chance to clean up: its incoming file, objects no index names
        // and the index's log may remain. Such leftovers are harmless; only the
        // incoming file is removed here so the next round starts from its own.
        std::error_code ignored;
        fs::remove(file, ignored);
        if (HasFatalFailure() || HasFailure())
            return;
    }
    // Every outcome is legitimate; printed so a run shows where the kills landed.
    std::printf("%d of %d children killed; %d blobs made it into the index\n", killed, ROUNDS,
                stored_whole);
}

}  // namespace
