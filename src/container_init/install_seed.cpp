#include "container_init/install_seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "updater/apply_record.hpp"
#include "updater/version_compare.hpp"

namespace container_init {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionPrefix = "quarvix-server version ";
// The seeded files, the node last: a seed cut short before it leaves the older node in place,
// so the next start seeds again.
constexpr std::array<std::string_view, 3> kSeededFiles = {"quarvix-updater", "data/ca-bundle.pem",
                                                          "quarvix-server"};
constexpr std::size_t kPiece = 64 * 1024;
// Longer than any version line, so that a line cut by the end of a piece is seen whole in the
// next one.
constexpr std::size_t kCarried = 128;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The version that follows the prefix at `at` in `text`, when it is one ("1.2.0": digits and
// dots, a digit at each end, two characters at least, as the package's scripts read it).
std::optional<std::string> version_at(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) {
        ++end;
    }
    while (end > at && text[end - 1] == '.') {
        --end;
    }
    if (end - at < 2 || !is_digit(text[at])) {
        return std::nullopt;
    }
    return std::string(text.substr(at, end - at));
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Copies `source` over `target` through ".{name}.image" beside it: created exclusively (never
// through a link), its mode set (0755 for an executable, 0644 otherwise), flushed, then
// renamed over the target, and the folder flushed.
void replace_with_copy(const fs::path& source, const fs::path& target) {
    const fs::path folder = target.parent_path();
    fs::create_directories(folder);
    const fs::path temporary = folder / ("." + target.filename().string() + ".image");
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        fail("cannot remove a leftover copy", temporary, errno);
    }
    Descriptor input{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat facts {};
    if (input.fd < 0 || ::fstat(input.fd, &facts) != 0) {
        fail("cannot read the image's file", source, errno);
    }
    const mode_t mode = (facts.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
    Descriptor output{
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (output.fd < 0) {
        fail("cannot create the copy", temporary, errno);
    }
    bool written = false;
    try {
        std::array<char, kPiece> piece{};
        while (true) {
            const ssize_t read = ::read(input.fd, piece.data(), piece.size());
            if (read < 0 && errno == EINTR) {
                continue;
            }
            if (read < 0) {
                fail("cannot read the image's file", source, errno);
            }
            if (read == 0) {
                break;
            }
            for (ssize_t done = 0; done < read;) {
                const ssize_t wrote = ::write(output.fd, piece.data() + done,
                                              static_cast<std::size_t>(read - done));
                if (wrote < 0 && errno != EINTR) {
                    fail("cannot write the copy", temporary, errno);
                }
                done += wrote > 0 ? wrote : 0;
            }
        }
        if (::fchmod(output.fd, mode) != 0 || ::fsync(output.fd) != 0) {
            fail("cannot flush the copy", temporary, errno);
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            fail("cannot put the copy in place", target, errno);
        }
        written = true;
        Descriptor parent{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (parent.fd >= 0) {
            (void)::fsync(parent.fd);  // a lost rename is seeded again at the next start
        }
    } catch (...) {
        if (!written) {
            ::unlink(temporary.c_str());
        }
        throw;
    }
}

}  // namespace

std::optional<std::string> version_in_executable(const fs::path& executable) {
    std::error_code error;
    if (!fs::is_regular_file(executable, error)) {
        return std::nullopt;
    }
    Descriptor input{::open(executable.c_str(), O_RDONLY | O_CLOEXEC)};
    if (input.fd < 0) {
        fail("cannot read the executable", executable, errno);
    }
    std::string window;
    std::array<char, kPiece> piece{};
    while (true) {
        const ssize_t read = ::read(input.fd, piece.data(), piece.size());
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            fail("cannot read the executable", executable, errno);
        }
        window.append(piece.data(), static_cast<std::size_t>(read));
        const bool at_end = read == 0;
        // A line whose version may go on in the next piece waits for it.
        const std::size_t searchable =
            at_end ? window.size() : window.size() - std::min(window.size(), kCarried);
        for (std::size_t at = window.find(kVersionPrefix); at != std::string::npos && at < searchable;
             at = window.find(kVersionPrefix, at + 1)) {
            if (auto version = version_at(window, at + kVersionPrefix.size())) {
                return version;
            }
        }
        if (at_end) {
            return std::nullopt;
        }
        window.erase(0, searchable);
    }
}

SeedOutcome seed_install_dir(const fs::path& release_dir, const fs::path& install_dir) {
    const std::string place = install_dir.string();
    std::error_code error;
    if (fs::exists(fs::symlink_status(install_dir / updater::APPLY_FOLDER_NAME, error))) {
        return {false, "quarvix-server : une mise à jour automatique inachevée se trouve dans " +
                           place +
                           " ; le nœud la termine à son prochain démarrage, et la version de "
                           "l'image n'y est pas copiée."};
    }
    const std::optional<std::string> packaged =
        version_in_executable(release_dir / "quarvix-server");
    if (!packaged) {
        throw std::runtime_error("quarvix-server : la version de " +
                                 (release_dir / "quarvix-server").string() + " est illisible.");
    }
    const std::optional<std::string> installed =
        version_in_executable(install_dir / "quarvix-server");
    if (installed && updater::compare_versions(*installed, *packaged) >= 0) {
        if (*installed == *packaged) {
            return {false, ""};
        }
        return {false, "quarvix-server : la version " + *installed +
                           ", installée par la mise à jour automatique, est conservée dans " +
                           place + " (l'image apporte la " + *packaged + ")."};
    }
    for (const std::string_view file : kSeededFiles) {
        replace_with_copy(release_dir / file, install_dir / file);
    }
    if (installed) {
        return {true, "quarvix-server : version " + *packaged + " copiée dans " + place +
                          " (remplace la " + *installed + ")."};
    }
    return {true, "quarvix-server : version " + *packaged + " copiée dans " + place + "."};
}

}  // namespace container_init
