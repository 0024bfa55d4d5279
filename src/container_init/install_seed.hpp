// The install directory of a container, on a volume of its own, seeded from the release the
// image carries. The rule is the Debian package's (packaging/debian/seed-install-dir): the
// automatic update owns the install directory and may have put a newer node there, which
// stays; an image never puts back an older node than the one there; and nothing is touched
// while an update's apply is unfinished there (its ".quarvix-update" folder exists), since the
// node settles it at its next start.
//
// Versions are read from the bytes of each executable ("quarvix-server version X.Y.Z", the
// line `--version` prints), never by running one: an older node knows no `--version` and would
// start. A node without that line predates it, and is older.
//
// Each seeded file is copied under a temporary name beside its target, flushed and renamed
// into place, so that it is the old one or the new one, whole; quarvix-server comes last, so
// that a seed cut short is done again at the next start.
//
// Thread-safety: none needed; the container's init calls it once, before the node starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace container_init {

// The version that the line "quarvix-server version X.Y.Z" in `executable`'s bytes names (the
// first such line: digits and dots, beginning and ending with a digit); nullopt when the file
// is absent or holds no such line. Read in pieces, never whole.
std::optional<std::string> version_in_executable(const std::filesystem::path& executable);

struct SeedOutcome {
    bool copied = false;
    // What the seed did, for the container's log ("quarvix-server : version 1.2.0 copiée dans
    // ..."); empty when the install directory already held the same version.
    std::string message;
};

// Seeds `install_dir` from `release_dir` (quarvix-updater, data/ca-bundle.pem and
// quarvix-server) by the rule above. Throws std::runtime_error when the release's node carries
// no readable version, and std::filesystem::filesystem_error when a file cannot be copied (the
// files already renamed into place stay, quarvix-server last).
SeedOutcome seed_install_dir(const std::filesystem::path& release_dir,
                             const std::filesystem::path& install_dir);

}  // namespace container_init
