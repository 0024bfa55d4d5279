// The settings file beside the executables, "quarvix-server.env": QUARVIX_ settings for a node
// that nothing starts with them in its environment, such as the Windows service (the service
// manager hands a service no environment of the owner's, and the registry is no place for the
// bootstrap token). Its lines are those of a systemd environment file:
//
//   # a comment (also "; ...")
//   QUARVIX_NAME=value          blanks around the name and the value are dropped, and one pair
//   QUARVIX_NAME="value"        of quotes around the value
//
// A setting already in the process environment wins over the file, so that a console start can
// still override one. Of two lines for one setting, the last wins; an empty value leaves the
// setting unset (the template lists QUARVIX_SERVER_BOOTSTRAP_TOKEN= for the owner to fill in). A
// line of another form, or a name that is not a QUARVIX_ setting, is a SettingsError naming the
// file and the line's number, never its text: the file holds the bootstrap token.
//
// Thread-safety: apply_settings_file changes the process environment; it runs once in main,
// before any thread starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel_client {

inline constexpr std::string_view SETTINGS_FILE_NAME = "quarvix-server.env";

struct SettingsFileEntry {
    std::string name;
    std::string value;
};

// The settings of the file's text, in the file's order. `file` only names the file in the
// error. Throws SettingsError on a malformed line.
std::vector<SettingsFileEntry> parse_settings_file(std::string_view text,
                                                   const std::filesystem::path& file);

// Sets every setting of `file` that the process environment does not hold yet; nothing when the
// file is absent. Throws SettingsError when it cannot be read or a line is malformed; then no
// setting of it has been applied.
void apply_settings_file(const std::filesystem::path& file);

}  // namespace tunnel_client
