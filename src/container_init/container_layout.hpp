// Where the container image puts things, and the volumes an owner gives it:
//
//   /usr/lib/quarvix-server/release   the release the image carries (the ZIP's files), read-only
//   /opt/quarvix                      the install directory the node runs from: a volume, seeded
//                                     from the release (install_seed.hpp); the automatic update
//                                     replaces files there, as on any machine
//   /etat                             the node's own state: its history, notifications, vault
//                                     record and update folder (the image sets STATE_DIRECTORY
//                                     to it), and the settings file quarvix-server.env
//   /data                             the storage folder, where the vault lives
//   /tmp                              the private folder of the init's notification socket
#pragma once

#include <string_view>

namespace container_init {

inline constexpr std::string_view RELEASE_DIR = "/usr/lib/quarvix-server/release";
inline constexpr std::string_view INSTALL_DIR = "/opt/quarvix";
inline constexpr std::string_view STATE_DIR = "/etat";
inline constexpr std::string_view DATA_DIR = "/data";
inline constexpr std::string_view RUNTIME_PARENT_DIR = "/tmp";

}  // namespace container_init
