// Removal of the legacy "config" folder that earlier layouts left in the install directory.
//
// Runs once per start, without STATE_LOCK. Every file-system error is ignored and the purge
// goes on with its next step; nothing is journalled. Files it does not know stay, and so does
// the folder that holds them.
#pragma once

#include <filesystem>

namespace tunnel_client {

void purge_legacy_local_config_dir(const std::filesystem::path& base_dir);
void purge_legacy_local_config_dir();  // in BASE_DIR()

}  // namespace tunnel_client
