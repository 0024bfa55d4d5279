// Writes an incoming blob straight into its vault files. See segment_writer.hpp.
#include "vault/segment_writer.hpp"

#include "vault/segment_flush.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vault {
namespace fs = std::filesystem;

SegmentWriter::Flushes SegmentWriter::system_flushes() {
    return Flushes{
        [](support::files::ExclusiveFile& file) { segment_flush::start_writeback(file); },
        [](support::files::ExclusiveFile& file) { segment_flush::flush_file(file); }};
}

SegmentWriter::SegmentWriter(fs::path staging_dir, std::uint64_t segment_size_bytes,
                             Flushes flushes)
    : staging_dir_(std::move(staging_dir)),
      segment_size_bytes_(segment_size_bytes),
      flushes_(std::move(flushes)),
      digests_(std::make_unique<support::crypto::BackgroundSha256>(segment_size_bytes)) {
    if (segment_size_bytes_ == 0)
        throw std::invalid_argument("segment size of 0 bytes");
}

SegmentWriter::SegmentWriter(SegmentWriter&& other) noexcept
    : staging_dir_(std::move(other.staging_dir_)),
      segment_size_bytes_(other.segment_size_bytes_),
      flushes_(std::move(other.flushes_)),
      size_bytes_(other.size_bytes_),
      blocks_(std::move(other.blocks_)),
      block_(other.block_),
      block_filled_(other.block_filled_),
      digests_(std::move(other.digests_)),
      piece_open_(other.piece_open_),
      first_(std::move(other.first_)),
      current_(std::move(other.current_)),
      awaiting_flush_(std::move(other.awaiting_flush_)),
      current_filled_(other.current_filled_),
      pieces_(std::move(other.pieces_)),
      created_(std::move(other.created_)),
      digest_(std::move(other.digest_)),
      ended_(other.ended_),
      broken_(other.broken_),
      sealed_(other.sealed_),
      segmented_(other.segmented_) {
    other.created_.clear();
    other.first_.reset();
    other.current_.reset();
    other.awaiting_flush_.clear();
}

SegmentWriter::~SegmentWriter() {
    // Descriptors first, so that the files are closed when they are removed.
    first_.reset();
    current_.reset();
    awaiting_flush_.clear();
    for (const fs::path& path : created_) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

void SegmentWriter::_open_piece() {
    support::files::ExclusiveFile file =
        support::files::ExclusiveFile::create(staging_dir_, STAGING_PREFIX, STAGING_SUFFIX);
    created_.push_back(file.path());
    pieces_.push_back(Piece{file.path(), 0, {}});
    piece_open_ = true;
    current_filled_ = 0;
    if (!first_)
        first_.emplace(std::move(file));
    else
        current_.emplace(std::move(file));
}

void SegmentWriter::_finish_current_piece() {
    if (!piece_open_)
        return;
    pieces_.back().size_bytes = current_filled_;
    piece_open_ = false;
    // Its way to the disk starts now, while the transfer goes on.
    flushes_.start_writeback(current_ ? *current_ : *first_);
    if (current_) {
        // A piece after the first waits, still open, while the next ones arrive; then the
        // oldest waiting is flushed through its own descriptor and closed, so that few
        // descriptors stay open whatever the blob's size.
        awaiting_flush_.push_back(std::move(*current_));
        current_.reset();
        if (awaiting_flush_.size() > MAX_PIECES_AWAITING_FLUSH) {
            _flush_and_close(awaiting_flush_.front());
            awaiting_flush_.pop_front();
        }
    }
}

void SegmentWriter::_flush_and_close(support::files::ExclusiveFile& file) {
    flushes_.flush(file);
    file.close();
}

void SegmentWriter::write(std::string_view bytes) {
    if (ended_)
        throw std::logic_error("blob stream already ended");
    if (broken_)
        throw std::logic_error("blob stream failed part-way");
    size_bytes_ += bytes.size();
    while (!bytes.empty()) {
        if (!blocks_[block_])
            blocks_[block_] = std::make_unique<char[]>(BLOCK_BYTES);
        const std::size_t take = std::min(bytes.size(), BLOCK_BYTES - block_filled_);
        std::memcpy(blocks_[block_].get() + block_filled_, bytes.data(), take);
        block_filled_ += take;
        bytes.remove_prefix(take);
        if (block_filled_ == BLOCK_BYTES)
            _write_block();
    }
}

void SegmentWriter::_write_block() {
    const std::string_view block(blocks_[block_].get(), block_filled_);
    if (block.empty())
        return;
    // Until the block is wholly written: a writer that failed part-way takes nothing more.
    broken_ = true;
    digests_->submit(block);
    _write_to_pieces(block);
    block_ = (block_ + 1) % blocks_.size();
    block_filled_ = 0;
    // The next block is refilled only once the worker has hashed what it held.
    digests_->wait_until_pending_at_most(blocks_.size() - 1);
    broken_ = false;
}

void SegmentWriter::_write_to_pieces(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!piece_open_ || current_filled_ == segment_size_bytes_) {
            _finish_current_piece();
            _open_piece();
        }
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), segment_size_bytes_ - current_filled_));
        support::files::ExclusiveFile& file = current_ ? *current_ : *first_;
        file.write(bytes.data(), take);
        current_filled_ += take;
        bytes.remove_prefix(take);
    }
}

const std::string& SegmentWriter::digest() {
    if (broken_)
        throw std::logic_error("blob stream failed part-way");
    if (!ended_) {
        _write_block();
        ended_ = true;
        // Until the stream is wholly ended: a failure here leaves no digest to hand out.
        broken_ = true;
        _finish_current_piece();
        support::crypto::BackgroundSha256::Digests digests = digests_->finish();
        digests_.reset();
        blocks_ = {};
        // The worker cut the stream at the segment size, as the pieces were cut.
        if (digests.pieces.size() != pieces_.size())
            throw std::logic_error("piece digests do not match the pieces written");
        for (std::size_t i = 0; i < pieces_.size(); ++i)
            pieces_[i].sha256 = std::move(digests.pieces[i]);
        digest_ = std::move(digests.whole);
        broken_ = false;
    }
    return digest_;
}

void SegmentWriter::seal(bool segmented) {
    if (sealed_)
        throw std::logic_error("blob already sealed");
    digest();
    if (!segmented) {
        if (!first_)
            _open_piece();  // an empty blob is still one (empty) file
        // One file for the whole blob: the pieces after the first join it, copied by the
        // kernel, and go.
        for (std::size_t i = 1; i < pieces_.size(); ++i) {
            support::files::InputFile source(pieces_[i].path);
            first_->copy_from(source, pieces_[i].size_bytes);
        }
        // The later pieces are in the first now: they go unflushed, descriptors first.
        awaiting_flush_.clear();
        for (std::size_t i = 1; i < pieces_.size(); ++i) {
            std::error_code ignored;
            fs::remove(pieces_[i].path, ignored);
        }
        pieces_.resize(1);
        pieces_.front().size_bytes = size_bytes_;
        pieces_.front().sha256 = digest_;
    }
    while (!awaiting_flush_.empty()) {
        _flush_and_close(awaiting_flush_.front());
        awaiting_flush_.pop_front();
    }
    if (first_) {
        _flush_and_close(*first_);
        first_.reset();
    }
    segmented_ = segmented;
    sealed_ = true;
}

void SegmentWriter::sweep_stale(const fs::path& staging_dir) noexcept {
    std::error_code error;
    fs::directory_iterator it(staging_dir, error);
    if (error)
        return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return;
        const std::string name = it->path().filename().string();
        // The strict comparison asks for at least one character between prefix and suffix, and
        // keeps the subtraction below from wrapping on a short name.
        if (name.size() > STAGING_PREFIX.size() + STAGING_SUFFIX.size() &&
            name.compare(0, STAGING_PREFIX.size(), STAGING_PREFIX) == 0 &&
            name.compare(name.size() - STAGING_SUFFIX.size(), STAGING_SUFFIX.size(),
                         STAGING_SUFFIX) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);  // a link is removed, never followed
        }
    }
}

}  // namespace vault
