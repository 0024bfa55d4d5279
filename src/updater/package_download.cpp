/*
 * Turns an update descriptor into a verified package file on disk. download_update_package rejects
 * unusable descriptors first, then derives the target path and either returns a matching file
 * already there or clears the path for a new one. The transfer writes each piece straight to that
 * path under a running byte count. Size and digest are judged only after the file is closed, and
 * the path is returned only once the digest matches. The functions share no state but the path
 * itself, so what an earlier attempt left there decides how the next one starts.
 */
#include "updater/package_download.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <system_error>

#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/platform_trust.hpp"
#include "updater/update_paths.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

namespace http = support::http;

// A version as part of a file name: letters, digits, "+", "-", "_" and single dots are kept;
// anything else (separators, ":", control bytes, a second dot in a row) becomes "_", so the
// name can never name another folder.
std::string version_for_file_name(std::string_view version) {
    std::string safe;
    safe.reserve(version.size());
    for (char c : version) {
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A dot passes unless the last character written is a dot too: "1.2..3/rc" becomes
        // "1.2._3_rc". The test reads the output, not the input, so three dots in a row give
        // "._.".
        const bool single_dot = c == '.' && (safe.empty() || safe.back() != '.');
        safe.push_back(letter_or_digit || single_dot || c == '+' || c == '-' || c == '_' ? c : '_');
    }
    return safe;
}

// Swallows the failure to delete, so that callers go on to raise the error that made the file
// unwanted.
void remove_if_present(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace

std::string _sha256_of_file(const fs::path& path) {
    return support::crypto::sha256_file_hex(path);
}

fs::path _download_target_path(const UpdateDescriptor& descriptor) {
    const fs::path folder = DOWNLOADS_DIR();
    _ensure_dir(folder);
    // Two versions can reduce to the same name, such as "1/2" and "1:2"; the digest comparison,
    // not the name, decides whether a file is reused.
    const std::string version =
        version_for_file_name(descriptor.target_version.value_or("unknown"));
    const std::string extension = descriptor.format == "zip" ? ".zip" : "";
    // The platform key is ours ("linux-x86_64"), never the manifest's.
    return folder / ("serveur-stockage-" + version + "-" + descriptor.platform.key + extension);
}

fs::path download_update_package(const UpdateDescriptor& descriptor, std::uint64_t max_bytes) {
    if (!descriptor.sha256 || descriptor.sha256->empty()) {
        throw std::invalid_argument(
            "Téléchargement refusé: le package n'a pas de checksum SHA-256 attendu.");
    }
    if (descriptor.size && *descriptor.size > max_bytes) {
        throw PackageTooLargeError(fmt::format(
            "Téléchargement refusé: le package annoncé fait {} octets, au-delà de la limite de {} "
            "octets.",
            *descriptor.size, max_bytes));
    }
    require_https_address(descriptor.package_url, "du package");
    // The check above has capped an announced size at max_bytes, so this is the smaller of the two
    // limits.
    const std::uint64_t bound = descriptor.size.value_or(max_bytes);
    const std::string& expected = *descriptor.sha256;
    const fs::path target = _download_target_path(descriptor);

    std::error_code error;
    // symlink_status does not follow links: a dangling link still counts as present, and a link to
    // a matching file is not reused but removed, leaving its destination alone.
    if (fs::exists(fs::symlink_status(target, error))) {
        if (fs::is_regular_file(fs::symlink_status(target, error)) &&
            _sha256_of_file(target) == expected) {
            return target;
        }
        fs::remove(target);
    }

    // Measured after the old file is gone, so that its space can count as free. When the query
    // itself fails, the download goes ahead.
    if (descriptor.size) {
        const fs::space_info space = fs::space(target.parent_path(), error);
        if (!error && space.available < *descriptor.size) {
            throw PackageTooLargeError(fmt::format(
                "Téléchargement refusé: le package annoncé fait {} octets, et le dossier {} n'en a "
                "que {} de libres.",
                *descriptor.size, target.parent_path().string(), space.available));
        }
    }

    http::Request request;
    request.method = "GET";
    request.url = descriptor.package_url;
    request.https_only = true;
    request.connect_timeout = PACKAGE_TIMEOUT;
    request.read_timeout = PACKAGE_TIMEOUT;
    request.verify = support::_requests_verify_target();

    // The file is created at the first piece of a successful answer, so that an error status
    // leaves no file behind. Created exclusively: nothing planted in its place is written to.
    std::optional<support::files::ExclusiveFile> file;
    const auto open_target = [&file, &target] {
        if (!file) {
            file.emplace(support::files::ExclusiveFile::create_at(target));
        }
    };
    std::uint64_t received = 0;
    http::Response response;
    try {
        response = http::send(request, [&](std::string_view piece) {
            if (piece.empty()) {
                return;
            }
            // Counted before writing, so the piece that crosses the bound never reaches the disk:
            // with a bound of 1000, 990 bytes received and a piece of 20, the file stays at 990.
            received += piece.size();
            if (received > bound) {
                throw PackageTooLargeError(fmt::format(
                    "Téléchargement interrompu: le package dépasse {} octets ({}).", bound,
                    descriptor.size ? "taille annoncée par le manifeste"
                                    : "limite des packages de mise à jour"));
            }
            open_target();
            file->write(piece);
        });
    } catch (const PackageTooLargeError&) {
        // The handle is let go before the deletion, since Windows can refuse to remove an open
        // file.
        file.reset();
        remove_if_present(target);
        throw;
    }
    http::raise_for_status(response, "GET");
    open_target();  // an empty body still makes a (mismatching) file
    file->close();

    // Only a short body can fail here, because the piece handler has already thrown on a longer
    // one.
    if (descriptor.size && received != *descriptor.size) {
        remove_if_present(target);
        throw std::runtime_error(std::string(SIZE_MISMATCH_MESSAGE));
    }
    if (_sha256_of_file(target) != expected) {
        remove_if_present(target);
        throw std::runtime_error(std::string(DIGEST_MISMATCH_MESSAGE));
    }
    return target;
}

}  // namespace updater
