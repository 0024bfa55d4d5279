#include "support/platform_trust.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "runtime_paths.hpp"
#include "support/text.hpp"

namespace support {

namespace {

// QUARVIX_API_CA_BUNDLE, trimmed; empty when unset or blank.
std::string configured_ca_bundle() {
    const char* value = std::getenv("QUARVIX_API_CA_BUNDLE");
    return value == nullptr ? std::string() : trim(value);
}

}  // namespace

std::filesystem::path packaged_ca_bundle_path(const std::filesystem::path& base_dir) {
    return base_dir / "data" / "ca-bundle.pem";
}

namespace {

// The owner's bundle when named; else the shipped one when `base_dir` is known and holds it;
// else the trust store.
http::VerifyTarget verify_target(const std::filesystem::path* base_dir) {
    std::string configured = configured_ca_bundle();
    if (!configured.empty()) {
        return http::VerifyTarget{std::filesystem::path(configured)};
    }
    std::error_code error;
    if (base_dir != nullptr) {
        auto bundle = packaged_ca_bundle_path(*base_dir);
        if (std::filesystem::is_regular_file(bundle, error) && !error) {
            return http::VerifyTarget{bundle};
        }
    }
    return http::VerifyTarget{std::nullopt};
}

}  // namespace

http::VerifyTarget _requests_verify_target(const std::filesystem::path& base_dir) {
    return verify_target(&base_dir);
}

http::VerifyTarget _requests_verify_target() {
    const std::filesystem::path* base_dir = nullptr;
    try {
        base_dir = &runtime_paths::BASE_DIR();
    } catch (const std::exception&) {
        // The install directory could not be located: no shipped bundle, so the trust store.
    }
    return verify_target(base_dir);
}

}  // namespace support
