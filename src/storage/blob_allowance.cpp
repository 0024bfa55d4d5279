// The room a blob may take. See blob_allowance.hpp.
#include "storage/blob_allowance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "support/host.hpp"

namespace tunnel_client {

namespace {

constexpr double kBytesPerGib = 1073741824.0;
constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();
// 2^64, the first double beyond every std::uint64_t.
constexpr double kBeyondUint64 = 18446744073709551616.0;

// Stops at 0 because the unsigned subtraction would otherwise wrap to a huge allowance: 300 MiB
// free leaves 44 MiB, 100 MiB free leaves nothing.
std::uint64_t above_reserve(std::uint64_t free_bytes) {
    return free_bytes > FREE_SPACE_RESERVE_BYTES ? free_bytes - FREE_SPACE_RESERVE_BYTES : 0;
}

// A non-negative, finite number of bytes as an integer, saturating at the largest one.
std::uint64_t whole_bytes(double bytes) {
    // Checked before the cast, since converting a double of 2^64 or more to this type is undefined
    // behaviour.
    if (bytes >= kBeyondUint64) {
        return kNoBound;
    }
    return static_cast<std::uint64_t>(std::floor(bytes));
}

}  // namespace

std::optional<double> declared_storage_limit_gb(const support::Json& config) {
    // Empty means none, and text that is no number throws, as in the snapshot.
    const support::Json* declared = support::member(config, "storage_limit_gb");
    if (support::is_empty(declared)) {
        return std::nullopt;
    }
    return support::number_of(*declared);
}

std::uint64_t blob_allowance_bytes(std::optional<double> declared_limit_gb,
                                   std::uint64_t storage_free_bytes,
                                   std::uint64_t vault_held_bytes) {
    std::uint64_t allowance = above_reserve(storage_free_bytes);
    if (declared_limit_gb && *declared_limit_gb > 0.0) {
        // The limit is what the vault may hold in all: what it holds already is not left.
        const std::uint64_t limit = whole_bytes(*declared_limit_gb * kBytesPerGib);
        const std::uint64_t left = limit > vault_held_bytes ? limit - vault_held_bytes : 0;
        allowance = std::min(allowance, left);
    }
    return allowance;
}

std::uint64_t measure_blob_allowance(const support::Json& config,
                                     const std::filesystem::path& storage_root,
                                     std::uint64_t vault_held_bytes) {
    return blob_allowance_bytes(declared_storage_limit_gb(config),
                                support::host::disk_space(storage_root).available_bytes,
                                vault_held_bytes);
}

std::uint64_t measure_legacy_assembly_bound(const support::Json& config,
                                            const std::filesystem::path& temp_dir) {
    // A legacy blob was never more than the node was allowed to hold, and its copy must leave
    // the reserve free where it is written. The vault is not counted: the copy is not kept.
    return blob_allowance_bytes(declared_storage_limit_gb(config),
                                support::host::disk_space(temp_dir).available_bytes, 0);
}

std::optional<std::uint64_t> announced_blob_size(const support::Json& task) {
    const support::Json* payload = support::member(task, "payload");
    const support::Json* size =
        payload != nullptr ? support::member(*payload, "taille_octets") : nullptr;
    if (size == nullptr || size->is_null() || size->is_boolean()) {
        return std::nullopt;
    }
    // Taken before `integer_of`, whose result is held in a signed 64-bit value that cannot
    // represent sizes from 2^63 up.
    if (size->is_number_unsigned()) {
        return size->get<std::uint64_t>();
    }
    if (size->is_number_float()) {
        const double value = size->get<double>();
        // `whole_bytes` expects a finite, non-negative value, so others are turned away first. A
        // size such as 1e30 saturates at the largest integer, which exceeds any allowance because
        // the reserve is always taken off.
        if (!std::isfinite(value) || value < 0.0) {
            return std::nullopt;
        }
        return whole_bytes(value);
    }
    try {
        // Negative integers and values that are not JSON numbers, such as text, arrive here.
        const long long value = support::integer_of(*size);
        if (value < 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(value);
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // not a size: the download's own bound still holds
    }
}

// Both arguments have the same type, so the compiler would not notice them swapped: the announced
// size comes first, then the allowance.
std::string announced_size_refused_message(std::uint64_t announced, std::uint64_t allowance) {
    return fmt::format(
        "Blob refusé: sa taille annoncée ({} octets) dépasse les {} octets que permettent la "
        "limite de stockage et l'espace disque libre.",
        announced, allowance);
}

// Gives only the allowance, as no total size is passed in.
std::string download_too_large_message(std::uint64_t allowance) {
    return fmt::format(
        "Blob refusé: le téléchargement dépasse les {} octets que permettent la limite de "
        "stockage et l'espace disque libre.",
        allowance);
}

std::string legacy_manifest_too_large_message(std::uint64_t total, std::uint64_t bound) {
    return fmt::format(
        "Manifeste segmenté refusé: ses segments totalisent {} octets et dépassent les {} "
        "octets que permettent la limite de stockage et l'espace disque libre.",
        total, bound);
}

}  // namespace tunnel_client
