// Reading the update manifest: the package entry for this machine, out of the three shapes a
// manifest can take.
//   1. keyed by platform: `packages` (else `platforms`) maps a platform key ("linux-x86_64"),
//      a system name ("linux") or "default" to an entry; keys match exactly, case included;
//   2. a list: `artifacts`, entries labelled with `os` and `arch` ("any" or empty fit all);
//      the first compatible one wins, array order alone deciding;
//   3. flat: the entry's keys stand at the manifest's top level.
// A value counts as present when it is not empty (absent, null, false, 0, "", [], {}), and a
// number stands for its decimal text wherever a text is expected.
//
// Errors: an entry without a package URL raises ManifestError with the manifest message; the
// chosen entry of shape 1 never falls back to a later shape. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json_values.hpp"
#include "updater/platform_descriptor.hpp"

namespace updater {

using support::Json;

inline constexpr std::string_view NO_PACKAGE_URL_MESSAGE =
    "Le manifeste de mise à jour ne contient pas d'URL de package exploitable.";

class ManifestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view INVALID_SIZE_MESSAGE =
    "Le manifeste de mise à jour indique une taille de package invalide.";

struct PackageEntry {
    std::string package_url;             // as given, not trimmed
    std::optional<std::string> sha256;   // trimmed, case unchanged
    std::string format = "zip";          // trimmed, lower case
    std::optional<std::string> version;  // trimmed
    std::optional<std::uint64_t> size;   // the package's size in bytes, when announced
    // The publisher's release signatures (see release_signature.hpp): `signature`, one text,
    // and `signatures`, texts keyed by platform key ("linux-x86_64"); empty when absent.
    std::string signature;
    Json signatures = Json::object();
};

// The first present value among `url`, `download_url`, `package_url`; of `sha256`,
// `checksum_sha256`; `format` (else "zip"); `version`; `size` (a whole number of bytes, as a
// number or decimal text; anything else raises ManifestError INVALID_SIZE_MESSAGE);
// `signature` and `signatures`.
PackageEntry _normalize_package_entry(const Json& entry);

// The entry that fits `platform` (this machine's descriptor unless a test names another).
PackageEntry _select_package_from_manifest(
    const Json& manifest, const PlatformDescriptor& platform = current_platform_descriptor());

}  // namespace updater
