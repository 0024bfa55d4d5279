// The census of the vault's object files that nothing names: neither a record of the index nor
// an entry of its intent log (sealed_index.hpp). The node itself leaves none behind; older
// versions, which had no intent log, could (a kill or a power cut between an object's rename
// and the commit of its record, or between a delete's commit and its unlinks), and so can
// files put there by hand. They are counted apart, never as blobs held, and never removed:
// only the owner may decide that a file nothing names is of no use.
//
// Memory: the names of the named objects, 16 bytes each for the vault's own object paths
// (AB/CD/NAME.bin, NAME 32 lower-case hexadecimal characters), the whole text for any other.
//
// Thread-safety: plain values; the walk reads the disk and changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

// Object files that no record and no log entry names, and their bytes.
struct OrphanObjects {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    bool operator==(const OrphanObjects&) const = default;
};

// The object paths that something names, each relative to the objects folder with "/".
class NamedObjects {
  public:
    void add(std::string_view relative_to_objects);
    // Ready for `contains` (sorts what was added; adding again needs another call).
    void seal();
    bool contains(std::string_view relative_to_objects) const;

  private:
    using Name = std::array<unsigned char, 16>;
    std::vector<Name> names_;
    std::vector<std::string> others_;
};

// Walks `objects_dir` (never following a link; unreadable entries are passed over) and counts
// the regular files that `named` does not hold.
OrphanObjects count_unnamed_objects(const std::filesystem::path& objects_dir,
                                    const NamedObjects& named);

}  // namespace vault
