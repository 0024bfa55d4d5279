/*
 * Reads NAME=value lines from a file and adds to the process environment the settings it does not
 * hold yet. parse_settings_file turns the text into entries and throws on the first bad line;
 * apply_settings_file reduces them to one value per name and only then changes the environment.
 * Since the result lives in the environment, this has to run before the settings are read from
 * there.
 */
#include "node_state/settings_file.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "node_state/settings.hpp"
#include "support/text.hpp"

namespace tunnel_client {

namespace fs = std::filesystem;

namespace {

bool is_setting_name(std::string_view name) {
    constexpr std::string_view prefix = "QUARVIX_";
    // The name needs at least one character after the prefix, so "QUARVIX_" alone is refused.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string without_quotes(std::string value) {
    // The size test keeps a lone quote from being taken for both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// On POSIX the last argument, 0, keeps an existing value. _putenv_s overwrites, so on Windows the
// caller's getenv test is what protects it.
void set_environment(const std::string& name, const std::string& value) {
#ifdef _WIN32
    (void)::_putenv_s(name.c_str(), value.c_str());
#else
    (void)::setenv(name.c_str(), value.c_str(), 0);
#endif
}

}  // namespace

std::vector<SettingsFileEntry> parse_settings_file(std::string_view text, const fs::path& file) {
    // Notepad may start the file with a byte-order mark.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) {
        text.remove_prefix(bom.size());
    }
    std::vector<SettingsFileEntry> entries;
    int number = 0;
    for (std::size_t start = 0; start < text.size();) {
        // Counted before blank lines and comments are skipped, so the number in an error matches
        // the one in an editor.
        ++number;
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string line = support::trim(text.substr(start, end - start));  // and a CR
        start = end + 1;
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        // The first "=" separates, so a value may contain others: QUARVIX_A=b=c gives "b=c".
        const std::size_t equals = line.find('=');
        const std::string name = equals == std::string::npos
                                     ? std::string()
                                     : support::trim(std::string_view(line).substr(0, equals));
        if (!is_setting_name(name)) {
            throw SettingsError("Fichier de réglages " + file.string() + ", ligne " +
                                std::to_string(number) +
                                " : attendu QUARVIX_NOM=valeur (ou un commentaire commençant "
                                "par #).");
        }
        // Blanks are trimmed before the quotes go, so blanks inside the quotes are kept. A "#"
        // after the value belongs to the value.
        entries.push_back(
            {name, without_quotes(support::trim(std::string_view(line).substr(equals + 1)))});
    }
    return entries;
}

void apply_settings_file(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) {
        return;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        throw SettingsError("Fichier de réglages " + file.string() + " illisible.");
    }
    // The file's last line for a name wins, as in a systemd environment file.
    std::map<std::string, std::string> values;
    // Parsing finishes before the first set_environment, so a malformed line leaves the
    // environment untouched.
    for (SettingsFileEntry& entry : parse_settings_file(text, file)) {
        values[entry.name] = std::move(entry.value);
    }
    for (const auto& [name, value] : values) {
        // A variable that is present but empty counts as set and keeps the file's value out.
        if (!value.empty() && std::getenv(name.c_str()) == nullptr) {
            set_environment(name, value);
        }
    }
}

}  // namespace tunnel_client
