// Carrying a vault of many blobs over from the single index.enc of older versions, and the
// vault operations afterwards, each compared with the least any operation of those older
// versions had to do: read index.enc, decrypt it, encrypt it again and write it back (created
// beside the target and renamed over it, as they saved their index). Operation and reference
// run side by side in this process; the figures printed are their ratios, so they do not
// depend on how fast or busy the machine is.
//
// The older index of N blobs is written directly in that format (nonce | ciphertext | tag over
// the compact JSON), with one tiny object file per blob. The first operation carries it over
// into the sealed index database; `has_blob`, a store and a delete of a tiny blob (whole
// LocalVault operations, the object file included) are then measured on the database.
// bench/vault_scale_bench measures the index alone up to a million blobs.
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
    double reference = 0, carry_over = 0, has = 0, store = 0, remove = 0;
};

Figures measure(const fs::path& base, std::size_t count, std::uintmax_t& index_bytes) {
    const fs::path storage = base / ("storage-" + std::to_string(count));
    const fs::path incoming = base / "incoming";
    fs::create_directories(incoming);
    index_bytes = build_vault(storage, count);
    const fs::path vault_dir = storage / vault::VAULT_DIRNAME;
    const fs::path reference_target = vault_dir / "bench-reference.enc";

    Figures figures;
    const auto nothing = [] {};
    figures.reference = best_seconds(nothing, [&] {
        reference_round_trip(vault_dir / vault::VAULT_INDEX_FILENAME, reference_target);
    });
    fs::remove(reference_target);
    const std::string present = blob_id_for(count / 2);
    // Once: the first operation carries the older index over.
    const auto start = std::chrono::steady_clock::now();
    sink = vault::LocalVault(storage, bench_key_b64(), 4).has_blob(present);
    figures.carry_over =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A vault per operation, as the node opens one per task.
    auto open = [&] { return vault::LocalVault(storage, bench_key_b64(), 4); };
    figures.has = best_seconds(nothing, [&] { sink = open().has_blob(present); });

    // Store a new tiny blob, then delete it again, so the index keeps its size.
    const std::string extra = "blob-extra";
    const fs::path tiny = incoming / "tiny";
    bool stored = false;
    figures.store = best_seconds(
        [&] {
            if (stored)
                open().delete_blob(extra);
            write_plain(tiny, TINY_CONTENT);
        },
        [&] {
            open().store_blob(extra, tiny, false);
            stored = true;
        });
    figures.remove = best_seconds(
        [&] {
            if (!stored) {
                write_plain(tiny, TINY_CONTENT);
                open().store_blob(extra, tiny, false);
            }
        },
        [&] {
            open().delete_blob(extra);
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
    std::printf("%-8s %12s %14s %12s %10s %10s %10s\n", "blobs", "older bytes", "reference ms",
                "carry/ref", "has/ref", "store/ref", "delete/ref");
    for (std::size_t count : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
        std::uintmax_t index_bytes = 0;
        const Figures f = measure(base, count, index_bytes);
        std::printf("%-8zu %12ju %14.3f %12.1f %10.2f %10.2f %10.2f\n", count, index_bytes,
                    f.reference * 1e3, f.carry_over / f.reference, f.has / f.reference,
                    f.store / f.reference, f.remove / f.reference);
        std::printf("%-8s %12s %14s %12.1f %10.3f %10.3f %10.3f   (ms)\n", "", "", "",
                    f.carry_over * 1e3, f.has * 1e3, f.store * 1e3, f.remove * 1e3);
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
