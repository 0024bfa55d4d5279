/*
 * Turns an announced URL into a descriptor in one pass: check the address, fetch, then branch on
 * the kind of answer. A package answer is described from the URL and the caller's fallbacks alone.
 * A manifest answer is parsed, narrowed to this machine's entry, then completed with manifest-wide
 * fields. The small helpers decide what counts as a missing value, so the order of the candidates
 * given to them settles which one wins.
 */
#include "updater/update_descriptor.hpp"

#include <stdexcept>

#include "support/http_client.hpp"
#include "support/json_values.hpp"
#include "support/platform_trust.hpp"
#include "support/text.hpp"
#include "updater/ascii_case.hpp"
#include "updater/manifest.hpp"

namespace updater {

namespace {

namespace http = support::http;
using support::Json;

// The first present value of the list, as text and trimmed; absent when that is empty. Only
// the first present value counts, even when it trims to nothing.
std::optional<std::string> first_version(std::initializer_list<std::optional<std::string>> values) {
    for (const std::optional<std::string>& value : values) {
        // An empty string is skipped like an absent one, but a blank one ends the search: {"", "
        // ", "2.1"} gives nothing, not "2.1".
        if (value && !value->empty()) {
            std::string text = support::trim(*value);
            if (text.empty()) {
                return std::nullopt;
            }
            return text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = support::member(object, key);
    if (support::is_empty(value)) {
        return std::nullopt;
    }
    return support::as_text(*value);
}

bool is_manifest_answer(const http::Response& response, const std::string& update_url) {
    const auto content_type = response.headers.find("content-type");
    const std::string type =
        content_type == response.headers.end() ? "" : to_lower_ascii(content_type->second);
    // The suffix is tested on the whole URL, so "m.json?x=1" counts as a manifest only through its
    // Content-Type.
    return type.find("json") != std::string::npos || to_lower_ascii(update_url).ends_with(".json");
}

}  // namespace

void require_https_address(const std::string& url, std::string_view what) {
    if (!to_lower_ascii(url).starts_with("https://")) {
        throw UpdateAddressError("Mise à jour refusée: l'adresse " + std::string(what) +
                                 " n'est pas en https.");
    }
}

UpdateDescriptor resolve_update_descriptor(const std::string& update_url,
                                           const std::optional<std::string>& fallback_version,
                                           const std::string& fallback_notes) {
    require_https_address(update_url, "du manifeste");
    http::Request request;
    request.method = "GET";
    request.url = update_url;
    request.https_only = true;
    request.connect_timeout = MANIFEST_TIMEOUT;
    request.read_timeout = MANIFEST_TIMEOUT;
    request.verify = support::_requests_verify_target();
    request.max_body_bytes = MANIFEST_MAX_BYTES;
    const http::Response response = http::send(request);
    // Has to come before the answer is classified: an HTML error page would otherwise be taken for
    // the package itself.
    http::raise_for_status(response, "GET");

    UpdateDescriptor descriptor;
    descriptor.manifest_url = update_url;
    descriptor.platform = current_platform_descriptor();

    if (!is_manifest_answer(response, update_url)) {
        descriptor.package_url = update_url;
        descriptor.format = "zip";
        descriptor.target_version = first_version({fallback_version});
        descriptor.release_notes = support::trim(fallback_notes);
        return descriptor;
    }

    const Json manifest = response.json();
    if (!manifest.is_object()) {
        throw ManifestError("Le manifeste de mise à jour n'est pas un objet JSON.");
    }
    const PackageEntry entry = _select_package_from_manifest(manifest, descriptor.platform);
    descriptor.package_url = entry.package_url;
    descriptor.sha256 = entry.sha256;
    descriptor.format = entry.format;
    descriptor.size = entry.size;
    const Json* own_signature = support::member(entry.signatures, descriptor.platform.key);
    // The fallback applies when this platform's key is absent or its value is not a string; an
    // empty string under the key is kept and leaves the signature empty.
    descriptor.signature = own_signature != nullptr && own_signature->is_string()
                               ? support::trim(own_signature->get<std::string>())
                               : entry.signature;
    // Manifest-wide versions go before the entry's own, and the caller's comes last:
    // "latest_version" 3.0 with an entry at 2.9 gives 3.0.
    descriptor.target_version =
        first_version({text_member(manifest, "latest_version"), text_member(manifest, "version"),
                       entry.version, fallback_version});
    const std::optional<std::string> notes = text_member(manifest, "release_notes");
    // The choice is made before trimming, so notes that trim to nothing do not bring the fallback
    // back.
    descriptor.release_notes = support::trim(notes ? *notes : fallback_notes);
    return descriptor;
}

}  // namespace updater
