// Resolving an announced update URL into the update descriptor: what to download, its digest
// and format, the version it installs and its release notes, for this machine.
//
// Only https: an update URL that is not an https address is refused before any request
// (UpdateAddressError), and a redirect to a plain http address fails the request (the HTTP
// client's "Adresse refusée" error). The package download holds to the same rule.
//
// The URL is fetched over verified TLS (the platform link's CA rule, afresh for each request)
// without the platform's Authorization header or any other API header, following redirects,
// with 20 s for connecting and for each wait for data. The answer is a manifest when its
// Content-Type contains "json" or the URL itself ends with ".json"; otherwise the URL is the
// package itself, and the descriptor carries no digest (the scheduler refuses such a package).
//
// Errors reach the caller unchanged: the HTTP client's (transport, status 400-599), the JSON
// reader's, ManifestError. The body is read whole but never beyond MANIFEST_MAX_BYTES, so an
// update URL that points straight at a large package fails instead of filling memory.
// Thread-safety: keeps no state; any thread may call it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "updater/platform_descriptor.hpp"

namespace updater {

inline constexpr std::size_t MANIFEST_MAX_BYTES = 1024 * 1024;
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{20};

struct UpdateDescriptor {
    std::string manifest_url;
    std::string package_url;
    std::optional<std::string> sha256;
    std::string format = "zip";
    std::optional<std::string> target_version;
    std::string release_notes;
    PlatformDescriptor platform;
    std::optional<std::uint64_t> size;  // the package's size in bytes, when announced
    // The publisher's signature for this machine's platform key (`signatures`[key], else
    // `signature`), Base64; empty when the manifest carries none.
    std::string signature;
};

class UpdateAddressError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Raises UpdateAddressError "Mise à jour refusée: l'adresse {what} n'est pas en https." unless
// `url` begins with "https://" (letter case aside). The address itself is not repeated: it may
// carry credentials in its query.
void require_https_address(const std::string& url, std::string_view what);

UpdateDescriptor resolve_update_descriptor(const std::string& update_url,
                                           const std::optional<std::string>& fallback_version,
                                           const std::string& fallback_notes = "");

}  // namespace updater
