#include "support/file_sequence_reader.hpp"

#include <stdexcept>
#include <utility>

namespace support::files {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void unreadable(const fs::path& file) {
    throw std::runtime_error("Fichier illisible pour l'envoi: " + file.string());
}
}  // namespace

FileSequenceReader::FileSequenceReader(std::vector<fs::path> files) : files_(std::move(files)) {
    sizes_.reserve(files_.size());
    for (const fs::path& file : files_) {
        sizes_.push_back(fs::file_size(file));
        total_ += sizes_.back();
    }
}

void FileSequenceReader::open_current() {
    current_ = std::ifstream(files_[index_], std::ios::binary);
    if (!current_)
        unreadable(files_[index_]);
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
        filled += got;
        offset_in_file_ += got;
    }
    return filled;
}

void FileSequenceReader::seek(std::uint64_t offset) {
    if (offset > total_)
        throw std::out_of_range("seek beyond the end of the upload");
    current_ = std::ifstream();
    index_ = 0;
    while (index_ < files_.size() && offset >= sizes_[index_] && offset > 0) {
        offset -= sizes_[index_];
        ++index_;
    }
    offset_in_file_ = offset;
}

}  // namespace support::files
