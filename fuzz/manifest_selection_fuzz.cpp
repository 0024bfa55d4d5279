// The update manifest's package selection on arbitrary JSON, for machines named by the first two
// input bytes. It only ever raises ManifestError (with the manifest message); the entry it
// returns is the one the selection rules name (platform map by key, then system, then "default",
// never falling back; else the first artifact whose os and arch fit, "any" or empty fitting all;
// else the manifest itself), normalised as documented (it raises the size message only for an
// entry whose `size` is present); and the same manifest, read again, gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json_values.hpp"
#include "support/text.hpp"
#include "updater/manifest.hpp"
#include "updater/platform_descriptor.hpp"

namespace {

using support::Json;
using updater::ManifestError;
using updater::PackageEntry;
using updater::PlatformDescriptor;

// What hosts report, in the spellings they use; the last of each names no package of its own.
constexpr std::string_view kSystems[] = {"Linux", "Windows", "Darwin",
                                         "win32", "DARWIN",  "FreeBSD"};
constexpr std::string_view kMachines[] = {"x86_64", "AMD64", "aarch64", "arm64", "i686", "riscv64"};

// A selection's result: the entry, or the message of the ManifestError it raised.
using Outcome = std::variant<PackageEntry, std::string>;

bool same(const Outcome& a, const Outcome& b) {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* message = std::get_if<std::string>(&a)) {
        return *message == std::get<std::string>(b);
    }
    const PackageEntry& x = std::get<PackageEntry>(a);
    const PackageEntry& y = std::get<PackageEntry>(b);
    return x.package_url == y.package_url && x.sha256 == y.sha256 && x.format == y.format &&
           x.version == y.version && x.size == y.size && x.signature == y.signature &&
           x.signatures == y.signatures;
}

// Runs `select`; any exception other than ManifestError ends the run as a crash.
template <typename Select>
Outcome outcome_of(Select select) {
    try {
        return select();
    } catch (const ManifestError& error) {
        return std::string(error.what());
    } catch (...) {
        std::abort();
    }
}

// An artifact label as the rules read it: its text, trimmed and lower-cased (ASCII).
std::string label(const Json& artifact, const char* key) {
    if (!artifact.contains(key) || support::is_empty(artifact[key])) {
        return "";
    }
    std::string text = support::trim(support::as_text(artifact[key]));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return text;
}

bool fits(const std::string& label, const std::string& own) {
    return label.empty() || label == "any" || label == own;
}

// The entry the selection rules name for `platform`, written out from the rules.
const Json& expected_entry(const Json& manifest, const PlatformDescriptor& platform) {
    if (!manifest.is_object()) {
        return manifest;
    }
    const bool has_packages =
        manifest.contains("packages") && !support::is_empty(manifest["packages"]);
    const char* map_key = has_packages ? "packages" : "platforms";
    if (manifest.contains(map_key) && manifest[map_key].is_object()) {
        const Json& map = manifest[map_key];
        for (const std::string& key : {platform.key, platform.os, std::string("default")}) {
            if (map.contains(key) && map[key].is_object()) {
                return map[key];
            }
        }
    }
    if (manifest.contains("artifacts") && manifest["artifacts"].is_array()) {
        for (const Json& artifact : manifest["artifacts"]) {
            if (artifact.is_object() && fits(label(artifact, "os"), platform.os) &&
                fits(label(artifact, "arch"), platform.arch)) {
                return artifact;
            }
        }
    }
    return manifest;
}

bool is_trimmed(const std::string& text) {
    return text == support::trim(text);
}

// What normalisation promises of any entry it returns.
void check_normalised(const Json& entry, const PackageEntry& normalised) {
    const Json* url = nullptr;
    for (const char* key : {"url", "download_url", "package_url"}) {
        if (entry.contains(key) && !support::is_empty(entry[key])) {
            url = &entry[key];
            break;
        }
    }
    if (url == nullptr || normalised.package_url != support::as_text(*url)) {
        std::abort();
    }
    if (normalised.sha256 && (normalised.sha256->empty() || !is_trimmed(*normalised.sha256))) {
        std::abort();
    }
    if (normalised.version && (normalised.version->empty() || !is_trimmed(*normalised.version))) {
        std::abort();
    }
    if (!is_trimmed(normalised.format)) {
        std::abort();
    }
    for (char c : normalised.format) {
        if (c >= 'A' && c <= 'Z') {
            std::abort();
        }
    }
    const bool has_format = entry.contains("format") && !support::is_empty(entry["format"]);
    if (!has_format && normalised.format != "zip") {
        std::abort();
    }
    // A size is only ever read from a present `size`, and a zero size is no size.
    const bool has_size = entry.contains("size") && !support::is_empty(entry["size"]);
    if (normalised.size && (!has_size || *normalised.size == 0)) {
        std::abort();
    }
}

// True when the entry names a package URL and a `size` that is present.
bool has_url_and_size(const Json& entry) {
    bool url = false;
    for (const char* key : {"url", "download_url", "package_url"}) {
        url = url || (entry.contains(key) && !support::is_empty(entry[key]));
    }
    return url && entry.contains("size") && !support::is_empty(entry["size"]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const PlatformDescriptor platform = updater::platform_descriptor_for(
        kSystems[data[0] % std::size(kSystems)], kMachines[data[1] % std::size(kMachines)]);
    if (platform.key != platform.os + "-" + platform.arch) {
        std::abort();
    }

    Json manifest;
    try {
        manifest = Json::parse(data + 2, data + size);
    } catch (const std::exception&) {
        return 0;  // not JSON: the reader refuses it before any selection
    }

    const Outcome selected =
        outcome_of([&] { return updater::_select_package_from_manifest(manifest, platform); });

    // The chosen entry is the one the rules name; only a missing URL is an error.
    const Json& entry = expected_entry(manifest, platform);
    const Outcome normalised = outcome_of([&] { return updater::_normalize_package_entry(entry); });
    if (!same(selected, normalised)) {
        std::abort();
    }
    if (const auto* message = std::get_if<std::string>(&selected)) {
        // Only a missing URL, or an announced size that is no whole number of bytes, is an error.
        const bool invalid_size = *message == updater::INVALID_SIZE_MESSAGE && entry.is_object() &&
                                  has_url_and_size(entry);
        if (*message != updater::NO_PACKAGE_URL_MESSAGE && !invalid_size) {
            std::abort();
        }
    } else {
        check_normalised(entry, std::get<PackageEntry>(selected));
    }

    // Deterministic: again on the same value, and on the manifest written out and read back.
    const Outcome again =
        outcome_of([&] { return updater::_select_package_from_manifest(manifest, platform); });
    const Json reread = Json::parse(manifest.dump());
    const Outcome from_copy =
        outcome_of([&] { return updater::_select_package_from_manifest(reread, platform); });
    if (!same(selected, again) || !same(selected, from_copy)) {
        std::abort();
    }
    return 0;
}
