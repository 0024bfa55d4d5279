// Fetching the update package into DOWNLOADS_DIR and proving it is the announced one.
//
// The package file is "serveur-stockage-{version}-{platform_key}{.zip}", directly in
// DOWNLOADS_DIR whatever the version text holds. A file already there whose SHA-256 equals the
// descriptor's digest is used again without any transfer; any other file of that name is
// deleted first. The body is streamed to disk as it arrives (60 s for connecting and for each
// wait for data, not for the whole transfer), then the file's digest is compared with the
// expected one as exact text (case counts); a mismatch deletes the file.
//
// Bounds: a package is never larger than PACKAGE_MAX_BYTES (far above a release package, some
// tens of MiB), nor than the size the manifest announces. An announced size beyond the limit,
// or beyond the free space of DOWNLOADS_DIR, is refused before any transfer; a body that grows
// past the bound stops the transfer at once and its file is deleted (PackageTooLargeError); a
// file whose final size differs from the announced one is deleted too (SIZE_MISMATCH_MESSAGE).
//
// Errors: a descriptor without a digest is refused before any network or file activity; the
// HTTP client's errors (an error status before any file is created); a transfer cut part-way
// leaves its partial file, which the next attempt finds, rejects and replaces. Thread-safety:
// keeps no state, but two downloads of the same package at once would share one file; the
// scheduler runs one at a time, on the agent thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "updater/update_descriptor.hpp"

namespace updater {

inline constexpr std::string_view DIGEST_MISMATCH_MESSAGE =
    "Le checksum SHA-256 du package téléchargé ne correspond pas au manifeste.";
inline constexpr std::string_view SIZE_MISMATCH_MESSAGE =
    "La taille du package téléchargé ne correspond pas au manifeste.";
inline constexpr std::chrono::seconds PACKAGE_TIMEOUT{60};
inline constexpr std::uint64_t PACKAGE_MAX_BYTES = 512ULL * 1024 * 1024;

class PackageTooLargeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The package file's path; creates DOWNLOADS_DIR when it is missing.
std::filesystem::path _download_target_path(const UpdateDescriptor& descriptor);

// The path of a package file whose digest matches the descriptor's; `max_bytes` is the bound
// when the manifest announces no smaller size.
std::filesystem::path download_update_package(const UpdateDescriptor& descriptor,
                                              std::uint64_t max_bytes = PACKAGE_MAX_BYTES);

// SHA-256 of the file read in 1 MiB pieces, lower-case hexadecimal.
std::string _sha256_of_file(const std::filesystem::path& path);

}  // namespace updater
