// Writes an incoming blob straight into its vault files. See segment_writer.hpp.
#include "vault/segment_writer.hpp"

#include "vault/segment_flush.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace vault {
namespace fs = std::filesystem;

SegmentWriter::SegmentWriter(fs::path staging_dir, std::uint64_t segment_size_bytes)
    : staging_dir_(std::move(staging_dir)),
      segment_size_bytes_(segment_size_bytes),
      whole_(std::make_unique<support::crypto::BackgroundSha256>()) {
    if (segment_size_bytes_ == 0)
        throw std::invalid_argument("segment size of 0 bytes");
}

SegmentWriter::SegmentWriter(SegmentWriter&& other) noexcept
    : staging_dir_(std::move(other.staging_dir_)),
      segment_size_bytes_(other.segment_size_bytes_),
      size_bytes_(other.size_bytes_),
      whole_(std::move(other.whole_)),
      piece_hash_(std::move(other.piece_hash_)),
      first_(std::move(other.first_)),
      current_(std::move(other.current_)),
      current_filled_(other.current_filled_),
      pieces_(std::move(other.pieces_)),
      created_(std::move(other.created_)),
      digest_(std::move(other.digest_)),
      ended_(other.ended_),
      sealed_(other.sealed_),
      segmented_(other.segmented_) {
    other.created_.clear();
    other.first_.reset();
    other.current_.reset();
}

SegmentWriter::~SegmentWriter() {
    // Descriptors first, so that the files are closed when they are removed.
    first_.reset();
    current_.reset();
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
    piece_hash_.emplace();
    current_filled_ = 0;
    if (!first_)
        first_.emplace(std::move(file));
    else
        current_.emplace(std::move(file));
}

void SegmentWriter::_finish_current_piece() {
    if (!piece_hash_)
        return;
    pieces_.back().size_bytes = current_filled_;
    pieces_.back().sha256 = piece_hash_->finish_hex();
    piece_hash_.reset();
    if (current_) {
        // A piece after the first is final once full: closed, so that few descriptors stay
        // open whatever the blob's size.
        current_->close();
        current_.reset();
    }
    // Its way to the disk starts now, while the transfer goes on; `seal` waits for it.
    segment_flush::start_writeback(pieces_.back().path);
}

void SegmentWriter::write(std::string_view bytes) {
    if (ended_)
        throw std::logic_error("blob stream already ended");
    // Copied for the worker first: it hashes the whole blob while this thread writes.
    whole_->update(bytes);
    size_bytes_ += bytes.size();
    while (!bytes.empty()) {
        if (!piece_hash_ || current_filled_ == segment_size_bytes_) {
            _finish_current_piece();
            _open_piece();
        }
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), segment_size_bytes_ - current_filled_));
        support::files::ExclusiveFile& file = current_ ? *current_ : *first_;
        file.write(bytes.data(), take);
        piece_hash_->update(bytes.data(), take);
        current_filled_ += take;
        bytes.remove_prefix(take);
    }
}

const std::string& SegmentWriter::digest() {
    if (!ended_) {
        ended_ = true;
        _finish_current_piece();
        digest_ = whole_->finish_hex();
        whole_.reset();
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
        for (std::size_t i = 1; i < pieces_.size(); ++i) {
            std::error_code ignored;
            fs::remove(pieces_[i].path, ignored);
        }
        pieces_.resize(1);
        pieces_.front().size_bytes = size_bytes_;
        pieces_.front().sha256 = digest_;
    }
    if (first_) {
        first_->sync();
        first_->close();
        first_.reset();
    }
    for (std::size_t i = 1; i < pieces_.size(); ++i)
        segment_flush::flush_file(pieces_[i].path);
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
