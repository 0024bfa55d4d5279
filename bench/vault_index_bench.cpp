// Vault operations against an index of many blobs, each compared with the least any operation
// on that index must do: read index.enc, decrypt it, encrypt it again and write it back
// (created beside the target, flushed and renamed over it, as the vault saves its index).
// Operation and reference run side by side in this process; the figures printed are their
// ratios, so they do not depend on how fast or busy the machine is.
//
// The index of N blobs is written directly in the vault's own format (nonce | ciphertext | tag
// over the compact JSON the vault writes), with one tiny object file per blob: storing N blobs
// one by one would rewrite the index N times.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "vault/local_vault.hpp"

namespace {
namespace fs = std::filesystem;
namespace crypto = support::crypto;

volatile std::size_t sink;

// One operation slower than this at the largest size skips that size.
constexpr double MAX_SECONDS_PER_OPERATION = 20.0;
// Each figure is the best of at least one and at most this many runs, stopping once the
// runs together took this long.
constexpr int MAX_RUNS = 20;
constexpr double RUN_BUDGET_SECONDS = 2.0;

const std::string TINY_CONTENT = "tiny blob content\n";

crypto::Aes256Key bench_key() {
    crypto::Aes256Key key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    return key;
}

std::string bench_key_b64() {
    const crypto::Aes256Key key = bench_key();
    return crypto::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_plain(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string blob_id_for(std::size_t i) {
    char id[32];
    std::snprintf(id, sizeof id, "blob-%08zu", i);
    return id;
}

// Writes a vault of `count` tiny single-object blobs under `storage` and returns the size of
// index.enc. The JSON text is assembled by hand: building it as a Json object would itself
// cost a linear member lookup per insertion.
std::uintmax_t build_vault(const fs::path& storage, std::size_t count) {
    {
        // Lays out the folders with the vault's own modes.
        vault::LocalVault layout(storage, bench_key_b64(), 4);
    }
    const fs::path vault_dir = storage / vault::VAULT_DIRNAME;
    const std::string checksum = crypto::sha256_hex(TINY_CONTENT);
    std::string json = R"({"version":"v1","objects":{)";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = crypto::random_hex(16);
        const std::string relative =
            std::string(vault::VAULT_DIRNAME) + "/" + std::string(vault::VAULT_OBJECTS_DIRNAME) +
            "/" + name.substr(0, 2) + "/" + name.substr(2, 2) + "/" + name + ".bin";
        const fs::path object = storage / relative;
        fs::create_directories(object.parent_path());
        write_plain(object, TINY_CONTENT);
        if (i > 0)
            json += ',';
        json += '"' + blob_id_for(i) + R"(":{"mode":"single","paths":[")" + relative +
                R"("],"checksums":{")" + relative + R"(":")" + checksum + R"("},"size_bytes":)" +
                std::to_string(TINY_CONTENT.size()) + '}';
    }
    json += "}}";
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_SIZE);
    write_plain(vault_dir / vault::VAULT_INDEX_FILENAME,
                nonce + crypto::aes256_gcm_seal(bench_key(), nonce, json));
    return fs::file_size(vault_dir / vault::VAULT_INDEX_FILENAME);
}

// Best time of `work` over a few runs; `prepare` runs untimed before each.
template <typename Prepare, typename Work>
double best_seconds(Prepare prepare, Work work) {
    double best = 1e30, total = 0;
    for (int run = 0; run < MAX_RUNS && total < RUN_BUDGET_SECONDS; ++run) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, took);
        total += took;
    }
    return best;
}

// Reads index.enc, decrypts it, encrypts it with a fresh nonce and saves it to `target` the way
// the vault saves its index.
void reference_round_trip(const fs::path& index_path, const fs::path& target) {
    const std::string bytes = read_whole(index_path);
    const std::string_view view(bytes);
    std::string plaintext = crypto::aes256_gcm_open(
        bench_key(), view.substr(0, crypto::GCM_NONCE_SIZE), view.substr(crypto::GCM_NONCE_SIZE));
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_SIZE);
    const std::string sealed = crypto::aes256_gcm_seal(bench_key(), nonce, plaintext);
    support::files::ExclusiveFile temp =
        support::files::ExclusiveFile::create(target.parent_path(), "bench-ref-", ".enc");
    temp.write(nonce);
    temp.write(sealed);
    temp.close();
    support::files::atomic_replace(temp.path(), target);
    sink = plaintext.size();
}

struct Figures {
    double reference = 0, has = 0, store = 0, remove = 0;
};

Figures measure(const fs::path& base, std::size_t count, std::uintmax_t& index_bytes) {
    const fs::path storage = base / ("storage-" + std::to_string(count));
    const fs::path incoming = base / "incoming";
    fs::create_directories(incoming);
    index_bytes = build_vault(storage, count);
    vault::LocalVault vault(storage, bench_key_b64(), 4);
    const fs::path reference_target = vault.vault_dir() / "bench-reference.enc";

    Figures figures;
    const auto nothing = [] {};
    figures.reference =
        best_seconds(nothing, [&] { reference_round_trip(vault.index_path(), reference_target); });
    const std::string present = blob_id_for(count / 2);
    figures.has = best_seconds(nothing, [&] { sink = vault.has_blob(present); });

    // Store a new tiny blob, then delete it again, so the index keeps its size.
    const std::string extra = "blob-extra";
    const fs::path tiny = incoming / "tiny";
    bool stored = false;
    figures.store = best_seconds(
        [&] {
            if (stored)
                vault.delete_blob(extra);
            write_plain(tiny, TINY_CONTENT);
        },
        [&] {
            vault.store_blob(extra, tiny, false);
            stored = true;
        });
    figures.remove = best_seconds(
        [&] {
            if (!stored) {
                write_plain(tiny, TINY_CONTENT);
                vault.store_blob(extra, tiny, false);
            }
        },
        [&] {
            vault.delete_blob(extra);
            stored = false;
        });
    std::error_code ignored;
    fs::remove_all(storage, ignored);
    return figures;
}

}  // namespace

int main() {
    const fs::path base = fs::temp_directory_path() / ("qvix-index-bench-" + crypto::random_hex(6));
    fs::create_directories(base);
    std::printf("%-8s %12s %14s %12s %12s %12s\n", "blobs", "index bytes", "reference ms",
                "has/ref", "store/ref", "delete/ref");
    double previous_operation = 0;
    std::size_t previous_count = 0;
    for (std::size_t count : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
        // Loading the index costs about N^2 at these sizes (each member added is first
        // looked up among those before it); predict from the previous size before running.
        if (previous_count > 0) {
            const double scale = static_cast<double>(count) / static_cast<double>(previous_count);
            const double predicted = previous_operation * scale * scale;
            if (predicted > MAX_SECONDS_PER_OPERATION) {
                std::printf("%-8zu skipped: one operation would take about %.0f s (> %.0f s)\n",
                            count, predicted, MAX_SECONDS_PER_OPERATION);
                continue;
            }
        }
        std::uintmax_t index_bytes = 0;
        const Figures f = measure(base, count, index_bytes);
        std::printf("%-8zu %12ju %14.3f %12.1f %12.1f %12.1f\n", count, index_bytes,
                    f.reference * 1e3, f.has / f.reference, f.store / f.reference,
                    f.remove / f.reference);
        std::printf("%-8s %12s %14s %12.3f %12.3f %12.3f   (operation ms)\n", "", "", "",
                    f.has * 1e3, f.store * 1e3, f.remove * 1e3);
        std::fflush(stdout);
        previous_operation = std::max({f.has, f.store, f.remove});
        previous_count = count;
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
