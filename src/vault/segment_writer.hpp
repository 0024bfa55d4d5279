// SegmentWriter: writes an incoming blob straight into the files it will occupy in the vault,
// as its bytes arrive, so that a store writes each byte once and never reads it back.
//
// Contract:
// - The stream is cut into pieces of `segment_size_bytes`, each written to a staging file
//   created exclusively and owner-only in the staging folder (the vault folder), named
//   STAGING_PREFIX + 32 random hexadecimal characters + ".part". A full piece has its way to
//   the disk started at once, without waiting (segment_flush.hpp). Every piece is flushed
//   through the descriptor it was written with, and closed only after that flush, so that no
//   write-back error goes unseen: a full piece other than the first waits, open, until
//   MAX_PIECES_AWAITING_FLUSH later pieces are full (its write-back is mostly done by then),
//   is flushed and closed; the first and those still waiting are flushed by `seal`. So at most
//   four descriptors are open whatever the blob's size.
// - Incoming bytes are gathered into blocks of BLOCK_BYTES (two blocks in all), each written
//   with one call: a transfer hands over pieces of a TLS record or so, and a write and a lock
//   per record cost more than the copy.
// - The SHA-256 of the whole blob and of each piece are taken on the way, by a worker thread
//   that hashes each block in place while the caller writes it and receives the next
//   (support/background_sha256.hpp): hashing twice does not hold the transfer or the disk up.
// - `digest()` ends the stream and gives the whole blob's digest, for the caller to check
//   before anything is kept. `seal(segmented)` then makes the files final: the pieces as they
//   are for a segmented blob, or a single file for a blob kept whole (the pieces after the
//   first are appended to it by a kernel copy and removed: only a blob longer than a segment
//   yet under the segmentation threshold pays that copy). Every file is flushed to stable
//   storage before `seal` returns; a failed flush fails `seal`.
// - The files stay staging files until the vault renames them into its objects. The
//   destructor removes every staging file still there: a cut transfer, a refused digest, a
//   full disk or any other failure leaves nothing behind. A process killed mid-transfer
//   leaves staging files, which `sweep_stale` removes before the next store.
//
// Thread-safety: one instance belongs to one thread. `sweep_stale` must not run while another
// writer stages into the same folder (the node stores one blob at a time).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/background_sha256.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"

namespace vault {

class SegmentWriter {
  public:
    static constexpr std::string_view STAGING_PREFIX = "qvix-incoming-";
    static constexpr std::string_view STAGING_SUFFIX = ".part";
    static constexpr std::size_t BLOCK_BYTES = 1024 * 1024;
    // Full pieces kept open, their write-back started, before the oldest is flushed and closed.
    static constexpr std::size_t MAX_PIECES_AWAITING_FLUSH = 2;

    // One file of the received blob, in blob order.
    struct Piece {
        std::filesystem::path path;
        std::uint64_t size_bytes = 0;
        std::string sha256;
    };

    // How a piece is got to the disk, through the file it was written with: segment_flush.hpp's
    // `start_writeback` and `flush_file` (`system_flushes()`), or a test's watching them.
    struct Flushes {
        std::function<void(support::files::ExclusiveFile&)> start_writeback;
        std::function<void(support::files::ExclusiveFile&)> flush;
    };
    static Flushes system_flushes();

    SegmentWriter(std::filesystem::path staging_dir, std::uint64_t segment_size_bytes,
                  Flushes flushes = system_flushes());
    // Removes every staging file still there (errors ignored).
    ~SegmentWriter();
    SegmentWriter(SegmentWriter&&) noexcept;
    SegmentWriter& operator=(SegmentWriter&&) = delete;
    SegmentWriter(const SegmentWriter&) = delete;
    SegmentWriter& operator=(const SegmentWriter&) = delete;

    // Appends `bytes` to the blob. Throws std::filesystem::filesystem_error when a file cannot
    // be created or written (a full disk among others), std::logic_error after `digest()` or
    // after an earlier failure.
    void write(std::string_view bytes);
    // Bytes taken so far (the last block's may not be in a file yet).
    std::uint64_t size_bytes() const { return size_bytes_; }
    // Ends the stream (idempotent) and returns the whole blob's lower-case hexadecimal SHA-256.
    const std::string& digest();
    // Makes the files final (see the top of this file). Ends the stream when `digest()` was not
    // called. Throws the file system's error (a failed flush among others); the staging files
    // are then still removed by the destructor.
    void seal(bool segmented);
    bool sealed() const { return sealed_; }
    bool segmented() const { return segmented_; }
    // The sealed blob's files, in blob order: one for a blob kept whole (possibly empty).
    const std::vector<Piece>& pieces() const { return pieces_; }

    // Removes staging files that a killed process left in `staging_dir`. Files of other names
    // are never touched; errors are ignored.
    static void sweep_stale(const std::filesystem::path& staging_dir) noexcept;

  private:
    void _open_piece();
    void _finish_current_piece();
    // Flushes the file through its own descriptor, then closes it.
    void _flush_and_close(support::files::ExclusiveFile& file);
    // Hands the block being filled to the whole-blob hash, writes it into the pieces, and
    // moves on to the other block once the hash is done with it.
    void _write_block();
    void _write_to_pieces(std::string_view bytes);

    std::filesystem::path staging_dir_;
    std::uint64_t segment_size_bytes_ = 0;
    Flushes flushes_;
    std::uint64_t size_bytes_ = 0;
    // The blocks, allocated at the first byte; `block_` is being filled.
    std::array<std::unique_ptr<char[]>, 2> blocks_;
    std::size_t block_ = 0;
    std::size_t block_filled_ = 0;
    // Behind a pointer: its worker thread refers to it, and the writer itself may move.
    // Declared after the blocks, so that its worker has stopped before they are freed.
    std::unique_ptr<support::crypto::BackgroundSha256> digests_;
    // Whether the last of `pieces_` is still being filled.
    bool piece_open_ = false;
    // The first piece stays open until `seal`, which may append the others to it.
    std::optional<support::files::ExclusiveFile> first_;
    std::optional<support::files::ExclusiveFile> current_;
    // Full pieces after the first, oldest first, whose flush is still to come.
    std::deque<support::files::ExclusiveFile> awaiting_flush_;
    std::uint64_t current_filled_ = 0;
    std::vector<Piece> pieces_;
    // Every staging file created, removed by the destructor when it is still there.
    std::vector<std::filesystem::path> created_;
    std::string digest_;
    bool ended_ = false;
    // A write failed part-way: what the files and digests hold is no longer the stream.
    bool broken_ = false;
    bool sealed_ = false;
    bool segmented_ = false;
};

}  // namespace vault
