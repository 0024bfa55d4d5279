// The names that Windows does not take as they are written; see windows_names.hpp.
#include "storage/windows_names.hpp"

#include <array>
#include <string>

namespace tunnel_client::confined {

namespace {

std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

// A port number of COM and LPT: a digit, or the superscript one, two or three that Windows
// takes for a digit there.
bool is_port_number(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2",
                                                                      "\xC2\xB3"};
    if (text.size() == 1) {
        return text[0] >= '0' && text[0] <= '9';
    }
    for (const std::string_view superscript : kSuperscripts) {
        if (text == superscript) {
            return true;
        }
    }
    return false;
}

// Windows matches a device by the part before the first dot, blanks before that dot left out:
// "nul", "NUL.txt" and "nul .tar.gz" all open NUL.
bool is_device_name(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    const std::string upper = ascii_upper(base);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    const std::string_view text(upper);
    return (text.starts_with("COM") || text.starts_with("LPT")) && is_port_number(text.substr(3));
}

}  // namespace

bool names_something_else_on_windows(std::string_view component) {
    if (component.empty()) {
        return false;
    }
    const char last = component.back();
    return last == '.' || last == ' ' || component.find(':') != std::string_view::npos ||
           is_device_name(component);
}

}  // namespace tunnel_client::confined
