// Reads several files one after the other as one stream of a length fixed up front: the body
// of an upload whose content lies in more than one file (a blob kept in segments).
//
// Contract: the length is the sum of the files' sizes when the reader is built; each file is
// opened only when the stream reaches it, and only its size at that moment is read from it.
// A file that has become shorter or unreadable fails the read with std::runtime_error naming
// that file. seek() moves anywhere within the stream, so a resent body starts again cleanly.
// When digests are given, each file's bytes are hashed (SHA-256) as they are read, and the read
// that would hand over a file's last bytes fails instead with the mismatch message when the
// digest differs: a transfer that sends the stream never completes with altered content, and
// each file is read once.
//
// Thread-safety: one reader belongs to one thread (the transfer that sends it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/crypto.hpp"

namespace support::files {

class FileSequenceReader {
  public:
    // Throws std::filesystem::filesystem_error when a file cannot be found or measured.
    // `expected_sha256`, when not empty, holds one lowercase hexadecimal digest per file (an
    // empty one: that file is not checked); a file that differs fails the read with
    // std::runtime_error(`mismatch_message`).
    explicit FileSequenceReader(std::vector<std::filesystem::path> files,
                                std::vector<std::string> expected_sha256 = {},
                                std::string mismatch_message = {});

    std::uint64_t size() const { return total_; }

    // Fills up to `capacity` bytes; fewer only at the end of the stream, 0 there.
    std::size_t read(char* buffer, std::size_t capacity);
    // Continues from `offset` bytes into the stream (at most size()).
    void seek(std::uint64_t offset);

  private:
    void open_current();
    bool checks_current() const;

    std::vector<std::filesystem::path> files_;
    std::vector<std::uint64_t> sizes_;
    std::uint64_t total_ = 0;
    std::size_t index_ = 0;  // the file the stream is in
    std::uint64_t offset_in_file_ = 0;
    std::ifstream current_;  // open on files_[index_] once reading has reached it
    std::vector<std::string> expected_;
    std::string mismatch_message_;
    std::optional<crypto::Sha256Hasher> hasher_;  // of files_[index_]'s bytes read so far
};

}  // namespace support::files
