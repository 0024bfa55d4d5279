/*
 * Turns a parsed manifest into one PackageEntry. Selection tries the platform map, then the
 * artifact list, then the manifest itself, and hands the first candidate to
 * _normalize_package_entry, which resolves alternative keys, cleans the texts and raises
 * ManifestError for a missing URL or an unusable size. Lookups give a pointer that may be null, so
 * the helpers test is_empty before they dereference it.
 */
#include "updater/manifest.hpp"

#include <charconv>
#include <initializer_list>
#include <system_error>

#include "support/text.hpp"
#include "updater/ascii_case.hpp"

namespace updater {

namespace {

using support::is_empty;
using support::member;

// The first of `keys` whose value in `object` is present and not empty.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> keys) {
    // The order of `keys` is the priority, and an empty value does not block a later key: {"url":
    // "", "download_url": "x"} gives "x".
    for (std::string_view key : keys) {
        const Json* value = member(object, key);
        if (!is_empty(value)) {
            return value;
        }
    }
    return nullptr;
}

// An optional text: the value as text, trimmed; absent when that is empty.
std::optional<std::string> trimmed_or_absent(const Json* value) {
    if (is_empty(value)) {
        return std::nullopt;
    }
    std::string text = support::trim(support::as_text(*value));
    // Tested again because a text of blanks passes is_empty and only becomes empty once trimmed.
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// An artifact label (`os` or `arch`): trimmed, lower case; absent or empty gives "".
std::string label_of(const Json& artifact, std::string_view key) {
    const Json* value = member(artifact, key);
    return is_empty(value) ? std::string()
                           : to_lower_ascii(support::trim(support::as_text(*value)));
}

// A parsed whole number from zero up is stored as unsigned, so -5, 1.5 and true match neither
// branch and reach the throw.
std::optional<std::uint64_t> size_of(const Json* value) {
    if (is_empty(value)) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    if (value->is_string()) {
        const std::string text = support::trim(value->get<std::string>());
        std::uint64_t size = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        // The whole text must be consumed: "12MB" stops after 12 and is refused, as is a number
        // beyond 64 bits. Blanks alone are refused too, whereas "" already counted as absent.
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
            // "0" is no size, as the number 0 is none.
            return size != 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
        }
    }
    throw ManifestError(std::string(INVALID_SIZE_MESSAGE));
}

// The comparison is exact and relies on label_of having lowered the label, so "Linux" and "ANY"
// fit as well.
bool label_fits(const std::string& label, const std::string& own) {
    return label.empty() || label == "any" || label == own;
}

}  // namespace

PackageEntry _normalize_package_entry(const Json& entry) {
    const Json* url = first_present(entry, {"url", "download_url", "package_url"});
    if (url == nullptr) {
        throw ManifestError(std::string(NO_PACKAGE_URL_MESSAGE));
    }
    PackageEntry normalized;
    normalized.package_url = support::as_text(*url);
    normalized.sha256 = trimmed_or_absent(first_present(entry, {"sha256", "checksum_sha256"}));
    const Json* format = member(entry, "format");
    normalized.format =
        is_empty(format) ? "zip" : to_lower_ascii(support::trim(support::as_text(*format)));
    normalized.version = trimmed_or_absent(member(entry, "version"));
    normalized.size = size_of(member(entry, "size"));
    // Unlike the texts above, a signature that is not a string is ignored rather than converted,
    // leaving the field empty.
    if (const Json* signature = member(entry, "signature"); signature && signature->is_string()) {
        normalized.signature = support::trim(signature->get<std::string>());
    }
    if (const Json* signatures = member(entry, "signatures");
        signatures && signatures->is_object()) {
        normalized.signatures = *signatures;
    }
    return normalized;
}

PackageEntry _select_package_from_manifest(const Json& manifest,
                                           const PlatformDescriptor& platform) {
    // Shape 1: `packages` when it holds anything (even something that is not a map), else
    // `platforms`.
    const Json* packages = member(manifest, "packages");
    const Json* platform_map = is_empty(packages) ? member(manifest, "platforms") : packages;
    if (platform_map != nullptr && platform_map->is_object()) {
        // A value that is not an object is passed over: {"linux-x86_64": null, "linux": {...}}
        // gives the "linux" entry. The first object ends the search, even {}, which then raises
        // for its missing URL.
        for (const std::string& key : {platform.key, platform.os, std::string("default")}) {
            const Json* entry = member(*platform_map, key);
            if (entry != nullptr && entry->is_object()) {
                return _normalize_package_entry(*entry);
            }
        }
    }

    // Shape 2.
    const Json* artifacts = member(manifest, "artifacts");
    if (artifacts != nullptr && artifacts->is_array()) {
        for (const Json& artifact : *artifacts) {
            if (!artifact.is_object()) {
                continue;
            }
            // Both labels must fit, and a broad entry hides a later exact one: on linux-arm64,
            // {"os": "linux"} placed first wins over {"os": "linux", "arch": "arm64"}.
            if (label_fits(label_of(artifact, "os"), platform.os) &&
                label_fits(label_of(artifact, "arch"), platform.arch)) {
                return _normalize_package_entry(artifact);
            }
        }
    }

    // Shape 3.
    return _normalize_package_entry(manifest);
}

}  // namespace updater
