// quarvix-sign-release: the publisher's tool for signed updates. It makes the Ed25519 key pair
// whose public half a release build carries (-DQUARVIX_UPDATE_PUBLIC_KEY=), and signs releases
// with the private half, which never leaves the publisher's machine:
//
//   quarvix-sign-release keygen --private-key release-key.pem
//   quarvix-sign-release public-key --private-key release-key.pem
//   quarvix-sign-release manifest --private-key release-key.pem --manifest manifest.json
//                                 --output manifest.signed.json
//   quarvix-sign-release sign --private-key release-key.pem --package PACKAGE.zip
//                             --version 1.2.0 --platform linux-x86_64
//
// `manifest` adds a `signatures` object to every package entry that names a sha256 and a size
// (see release_signing.hpp); `sign` prints the one signature of a package file. Exit status 0
// on success, 1 on a failure (said on standard error), 2 for a malformed command line.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "release_signing.hpp"
#include "support/crypto.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return std::string(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Signs quarvix-server update releases with the publisher's Ed25519 key."};
    app.require_subcommand(1, 1);
    fs::path private_key;

    CLI::App* keygen = app.add_subcommand("keygen", "Create a key pair; print its public key");
    keygen->add_option("--private-key", private_key, "PEM file to create (mode 0600)")->required();

    CLI::App* public_key = app.add_subcommand("public-key", "Print the public key of a key");
    public_key->add_option("--private-key", private_key, "PEM private key")->required();

    fs::path manifest_file;
    fs::path output_file;
    CLI::App* manifest = app.add_subcommand("manifest", "Sign every package entry of a manifest");
    manifest->add_option("--private-key", private_key, "PEM private key")->required();
    manifest->add_option("--manifest", manifest_file, "Manifest to sign (JSON)")->required();
    manifest->add_option("--output", output_file, "Signed manifest to write (default: stdout)");

    fs::path package;
    std::string version;
    std::string platform;
    CLI::App* sign = app.add_subcommand("sign", "Print the signature of one package file");
    sign->add_option("--private-key", private_key, "PEM private key")->required();
    sign->add_option("--package", package, "Package file")->required();
    sign->add_option("--version", version, "Version the package installs")->required();
    sign->add_option("--platform", platform, "Platform key, such as linux-x86_64")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : 2;
    }

    try {
        if (*keygen) {
            const auto key = release_signing::ReleaseSigningKey::generate();
            key.save_pem(private_key);
            std::cout << key.public_key_base64() << "\n";
        } else if (*public_key) {
            std::cout
                << release_signing::ReleaseSigningKey::load_pem(private_key).public_key_base64()
                << "\n";
        } else if (*manifest) {
            const auto key = release_signing::ReleaseSigningKey::load_pem(private_key);
            support::Json document = support::Json::parse(read_text(manifest_file));
            if (release_signing::sign_manifest(document, key, false) == 0) {
                throw std::runtime_error("no package entry with a sha256 and a size to sign");
            }
            const std::string text = document.dump(2) + "\n";
            if (output_file.empty()) {
                std::cout << text;
            } else {
                std::ofstream output(output_file, std::ios::binary | std::ios::trunc);
                output << text;
                if (!output.flush()) {
                    throw std::runtime_error("cannot write " + output_file.string());
                }
            }
        } else if (*sign) {
            const auto key = release_signing::ReleaseSigningKey::load_pem(private_key);
            std::cout << key.sign(updater::ReleaseFacts{version, platform,
                                                        support::crypto::sha256_file_hex(package),
                                                        fs::file_size(package)})
                      << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "quarvix-sign-release: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
