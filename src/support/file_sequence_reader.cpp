/*
 * Serves a list of files as one stream and, where a digest was given, checks each file on the way.
 * The constructor measures the files; read() then moves index_ and offset_in_file_ forward and
 * calls open_current() when no file is open. seek() only sets the position and drops the open file
 * and hasher, leaving the next read() to rebuild them. Position, open file and hasher therefore
 * have to change together.
 */
#include "support/file_sequence_reader.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace support::files {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void unreadable(const fs::path& file) {
    throw std::runtime_error("Fichier illisible pour l'envoi: " + file.string());
}
}  // namespace

FileSequenceReader::FileSequenceReader(std::vector<fs::path> files,
                                       std::vector<std::string> expected_sha256,
                                       std::string mismatch_message)
    : files_(std::move(files)),
      expected_(std::move(expected_sha256)),
      mismatch_message_(std::move(mismatch_message)) {
    // Digests are matched to files by index, so a non-empty list must be of the same length.
    if (!expected_.empty() && expected_.size() != files_.size())
        throw std::invalid_argument("one digest per file");
    sizes_.reserve(files_.size());
    for (const fs::path& file : files_) {
        sizes_.push_back(fs::file_size(file));
        total_ += sizes_.back();
    }
}

// Call only while index_ is below the number of files; the lookup is not bounds-checked.
bool FileSequenceReader::checks_current() const {
    return !expected_.empty() && !expected_[index_].empty();
}

void FileSequenceReader::open_current() {
    current_ = std::ifstream(files_[index_], std::ios::binary);
    if (!current_)
        unreadable(files_[index_]);
    if (checks_current()) {
        // The digest covers the whole file: a stream resumed part-way hashes what it skips.
        hasher_.emplace();
        // At most 1 MiB. At offset 0 the buffer is empty and the loop below does not run.
        std::vector<char> skipped(static_cast<std::size_t>(
            std::min<std::uint64_t>(offset_in_file_, crypto::FILE_CHUNK_SIZE)));
        for (std::uint64_t left = offset_in_file_; left > 0;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, skipped.size()));
            if (!current_.read(skipped.data(), static_cast<std::streamsize>(want)))
                unreadable(files_[index_]);
            hasher_->update(skipped.data(), want);
            left -= want;
        }
        return;
    }
    // An empty hasher_ tells read() that this file goes unchecked, so the seek can skip bytes
    // without reading them.
    hasher_.reset();
    if (offset_in_file_ > 0 &&
        !current_.seekg(static_cast<std::streamoff>(offset_in_file_), std::ios::beg)) {
        unreadable(files_[index_]);
    }
}

std::size_t FileSequenceReader::read(char* buffer, std::size_t capacity) {
    std::size_t filled = 0;
    while (filled < capacity && index_ < files_.size()) {
        const std::uint64_t left_in_file = sizes_[index_] - offset_in_file_;
        if (left_in_file == 0) {
            // An empty file never reaches the hashing below, so its digest is compared here with
            // that of no bytes.
            if (sizes_[index_] == 0 && checks_current() &&
                !crypto::equal_constant_time(crypto::Sha256Hasher().finish_hex(),
                                             expected_[index_]))
                throw std::runtime_error(mismatch_message_);
            // Closing the stream is what makes the next round open the following file.
            current_ = std::ifstream();
            ++index_;
            offset_in_file_ = 0;
            continue;
        }
        if (!current_.is_open())
            open_current();
        const std::size_t want = left_in_file < capacity - filled
                                     ? static_cast<std::size_t>(left_in_file)
                                     : capacity - filled;
        current_.read(buffer + filled, static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(current_.gcount());
        if (got != want)  // the file is shorter than when the body was measured
            unreadable(files_[index_]);
        if (hasher_) {
            hasher_->update(buffer + filled, got);
            // The file's last bytes are handed over only once its digest is known to match.
            if (offset_in_file_ + got == sizes_[index_] &&
                !crypto::equal_constant_time(hasher_->finish_hex(), expected_[index_])) {
                // The hasher is finished and cannot be fed again, so all state goes back to the
                // start of this file.
                hasher_.reset();
                current_ = std::ifstream();
                offset_in_file_ = 0;  // a resent body hashes this file again from its start
                throw std::runtime_error(mismatch_message_);
            }
        }
        filled += got;
        offset_in_file_ += got;
    }
    return filled;
}

void FileSequenceReader::seek(std::uint64_t offset) {
    if (offset > total_)
        throw std::out_of_range("seek beyond the end of the upload");
    current_ = std::ifstream();
    hasher_.reset();
    index_ = 0;
    // With sizes 5, 0 and 7, seek(8) lands at byte 3 of the third file. seek(5) stops at the empty
    // second file, because the loop ends once offset is 0, so read() still checks that file's
    // digest. seek(12) ends past the last file, where read() returns 0.
    while (index_ < files_.size() && offset >= sizes_[index_] && offset > 0) {
        offset -= sizes_[index_];
        ++index_;
    }
    offset_in_file_ = offset;
}

}  // namespace support::files
