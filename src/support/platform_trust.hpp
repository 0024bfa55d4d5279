// Which certificates verify the platform's TLS server, for the node's requests and the update
// helper's downloads alike: the CA bundle the owner names in QUARVIX_API_CA_BUNDLE, else the
// bundle shipped with the node ("data/ca-bundle.pem" of the install directory), else the HTTP
// client's default trust store.
//
// Thread-safety: reads the environment and the file system afresh at every call.
#pragma once

#include <filesystem>

#include "support/http_client.hpp"

namespace support {

// Where the CA bundle shipped with the node lives: "data/ca-bundle.pem" of the install
// directory.
std::filesystem::path packaged_ca_bundle_path(const std::filesystem::path& base_dir);

// QUARVIX_API_CA_BUNDLE (trimmed) when set, else the shipped bundle when it exists, else the
// HTTP client's default trust store. Without an argument, the running install directory.
http::VerifyTarget _requests_verify_target();
http::VerifyTarget _requests_verify_target(const std::filesystem::path& base_dir);

}  // namespace support
