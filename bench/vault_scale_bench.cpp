// The vault index at scale: the time of `has_blob`, of a store and of a delete (the index's
// part of each: no blob bytes are written) at 1 000, 100 000 and 1 000 000 blobs, printed as
// ratios against the time at 1 000 measured in the same run, and the peak resident memory
// (VmHWM) of the process while those operations run.
//
// Each operation is what the node does per task: open the index (SQLite connection, key
// check), look up / write / remove one sealed record, close it again (which folds the
// write-ahead log into the database). The million-record index is built once in a temporary
// folder, in transactions of 10 000 records, and the time that takes is printed; copies of it
// at 1 000 and 100 000 records are kept on the way. The three sizes are then measured in
// turns, round after round, so that a change of the machine's load falls on all of them, each
// time in a fresh process of this program (so that VmHWM is what the operations need, not what
// building the index left in this one).
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/crypto.hpp"
#include "support/json_values.hpp"
#include "vault/sealed_index.hpp"

namespace {
namespace fs = std::filesystem;
namespace crypto = support::crypto;
using support::Json;

constexpr std::size_t BATCH = 10000;
constexpr int ROUNDS = 4;
constexpr int LOOKUPS = 100;
constexpr int WRITES = 40;

crypto::Aes256Key bench_key() {
    crypto::Aes256Key key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 11 + 3);
    return key;
}

std::string blob_id_for(std::size_t i) {
    char id[40];
    std::snprintf(id, sizeof id, "blob-%09zu", i);
    return id;
}

// A descriptor of the size a single-object blob has in the node.
Json descriptor_for(std::size_t i) {
    const std::string name = crypto::random_hex(16);
    const std::string relative =
        ".qvix-vault/objects/" + name.substr(0, 2) + "/" + name.substr(2, 2) + "/" + name + ".bin";
    Json descriptor = Json::object();
    descriptor["mode"] = "single";
    descriptor["paths"] = Json::array({relative});
    descriptor["checksums"] = Json::object();
    descriptor["checksums"][relative] = crypto::random_hex(32);
    descriptor["size_bytes"] = 1000 + i;
    return descriptor;
}

// Grows the index from `from` to `to` records.
void grow(const fs::path& db, std::size_t from, std::size_t to) {
    std::optional<vault::SealedIndex> index = vault::SealedIndex::open(db, bench_key());
    for (std::size_t start = from; start < to; start += BATCH) {
        std::vector<std::pair<std::string, Json>> records;
        for (std::size_t i = start; i < std::min(to, start + BATCH); ++i)
            records.emplace_back(blob_id_for(i), descriptor_for(i));
        index->put_all(records);
    }
}

// VmHWM of this process in KiB, after clear_refs reset it to the current resident size.
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <typename Work>
double seconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double has = 0, store = 0, remove = 0;
    long peak_kib = 0;
};

// Median time of each operation over records spread through the whole index.
Figures measure(const fs::path& db, std::size_t count) {
    reset_peak_resident();
    Figures figures;
    std::vector<double> has, store, remove;
    std::size_t probe = 7919;
    for (int i = 0; i < LOOKUPS; ++i) {
        probe = (probe * 48271) % count;
        const std::string id = blob_id_for(probe);
        has.push_back(seconds([&] {
            if (!vault::SealedIndex::open(db, bench_key())->find(id))
                std::abort();
        }));
    }
    std::vector<std::pair<std::string, Json>> extra;
    for (int i = 0; i < WRITES; ++i)
        extra.emplace_back("extra-" + std::to_string(i), descriptor_for(i));
    for (auto& [id, descriptor] : extra)
        id += "-" + crypto::random_hex(4);
    for (const auto& [id, descriptor] : extra)
        store.push_back(
            seconds([&] { vault::SealedIndex::open(db, bench_key())->put(id, descriptor); }));
    for (const auto& [id, descriptor] : extra)
        remove.push_back(seconds([&] {
            if (!vault::SealedIndex::open(db, bench_key())->erase(id))
                std::abort();
        }));
    figures.has = median(has);
    figures.store = median(store);
    figures.remove = median(remove);
    figures.peak_kib = peak_resident_kib();
    return figures;
}

// The measuring process: prints "has store delete peak_kib" for the index given.
int measure_main(const fs::path& db, std::size_t count) {
    const Figures f = measure(db, count);
    std::printf("%.9f %.9f %.9f %ld\n", f.has, f.store, f.remove, f.peak_kib);
    return 0;
}

Figures measure_in_child(const fs::path& db, std::size_t count) {
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --measure '" +
                                db.string() + "' " + std::to_string(count);
    Figures f;
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr ||
        std::fscanf(child, "%lf %lf %lf %ld", &f.has, &f.store, &f.remove, &f.peak_kib) != 4)
        std::abort();
    ::pclose(child);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return measure_main(argv[2], std::strtoull(argv[3], nullptr, 10));
    // An argument gives the largest size (for a quick run); the figures of record use 1e6.
    const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const fs::path base = fs::temp_directory_path() / ("qvix-scale-bench-" + crypto::random_hex(6));
    fs::create_directories(base);
    const fs::path db = base / "index.db";
    vault::SealedIndex::create(db, bench_key(), {});

    std::vector<std::size_t> sizes = {1000, 100000, largest};
    sizes.erase(std::remove_if(sizes.begin(), sizes.end(),
                               [largest](std::size_t n) { return n > largest; }),
                sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

    std::vector<fs::path> copies;
    std::size_t held = 0;
    double build_seconds = 0;
    for (const std::size_t count : sizes) {
        build_seconds += seconds([&] { grow(db, held, count); });
        held = count;
        std::printf("built %zu records (%.1f s so far, index %.1f MiB)\n", count, build_seconds,
                    static_cast<double>(fs::file_size(db)) / 1048576.0);
        std::fflush(stdout);
        const fs::path copy = base / ("index-" + std::to_string(count) + ".db");
        if (count != sizes.back())
            fs::copy_file(db, copy);
        copies.push_back(count == sizes.back() ? db : copy);
    }

    // Round after round, each size in turn; the figure of a size is its median over rounds.
    std::vector<std::vector<Figures>> rounds(sizes.size());
    for (int round = 0; round < ROUNDS; ++round)
        for (std::size_t i = 0; i < sizes.size(); ++i)
            rounds[i].push_back(measure_in_child(copies[i], sizes[i]));
    std::vector<std::pair<std::size_t, Figures>> results;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<double> has, store, remove;
        Figures f;
        for (const Figures& r : rounds[i]) {
            has.push_back(r.has);
            store.push_back(r.store);
            remove.push_back(r.remove);
            f.peak_kib = std::max(f.peak_kib, r.peak_kib);
        }
        f.has = median(has);
        f.store = median(store);
        f.remove = median(remove);
        results.emplace_back(sizes[i], f);
    }

    const Figures& first = results.front().second;
    std::printf("\n%-9s %9s %9s %9s %8s %8s %9s %10s\n", "blobs", "has us", "store us", "delete us",
                "has/1k", "store/1k", "delete/1k", "VmHWM MiB");
    for (const auto& [count, f] : results) {
        std::printf("%-9zu %9.1f %9.1f %9.1f %8.2f %8.2f %9.2f %10.1f\n", count, f.has * 1e6,
                    f.store * 1e6, f.remove * 1e6, f.has / first.has, f.store / first.store,
                    f.remove / first.remove, static_cast<double>(f.peak_kib) / 1024.0);
    }
    std::printf("building the %zu-record index took %.1f s\n", held, build_seconds);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
