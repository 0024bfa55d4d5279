// GET /updates/<name>: update manifests and packages read from the updates folder. Only a plain
// file name that resolves to a regular file directly inside the folder is served; a name with
// a separator, "." or "..", or a link that leads out of the folder answers 404. A manifest
// (a ".json" file holding an object) is served signed with the platform's release key when
// one is given; entries that carry a signature of their own keep it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "model_handlers.hpp"
#include "model_wire.hpp"

namespace platform_sim::model {

namespace {

bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string content_type_for(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    if (extension == ".json") {
        return "application/json";
    }
    if (extension == ".zip") {
        return "application/zip";
    }
    return "application/octet-stream";
}

}  // namespace

SimAnswer serve_update_file(const std::filesystem::path& updates_dir, std::string_view name,
                            const release_signing::ReleaseSigningKey* signer) {
    SimAnswer not_found = error_answer(404, "Fichier de mise à jour introuvable.");
    if (updates_dir.empty() || !plain_file_name(name)) {
        return not_found;
    }
    std::error_code error;
    std::filesystem::path root = std::filesystem::canonical(updates_dir, error);
    if (error) {
        return not_found;
    }
    std::filesystem::path file = std::filesystem::canonical(root / std::string(name), error);
    if (error || file.parent_path() != root || !std::filesystem::is_regular_file(file, error)) {
        return not_found;
    }
    std::ifstream input(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (!input.good() && !input.eof()) {
        return not_found;
    }
    if (signer != nullptr && file.extension() == ".json") {
        support::Json manifest = support::Json::parse(bytes, nullptr, false);
        if (manifest.is_object()) {
            try {
                if (release_signing::sign_manifest(manifest, *signer, true) > 0) {
                    bytes = manifest.dump();
                }
            } catch (const std::exception&) {
                // An entry that cannot be signed (no version, say): served as written.
            }
        }
    }
    return bytes_answer(content_type_for(file), std::move(bytes));
}

}  // namespace platform_sim::model
