/*
 * Turns the text of the kernel's TCP tables into comparable values and looks up the row that joins
 * two given ends. A caller builds each end with `socket_address`; `find_socket_row` then reads the
 * table line by line, passes each line to `parse_socket_table_line` and compares the result. Both
 * routes produce the same 16-byte address form, so plain equality decides a match. Text that does
 * not parse gives nullopt rather than an exception, and no state is kept between calls.
 */
#include "server_config_web/socket_table.hpp"

#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace server_config_web {

namespace {

// The IPv6 form of an IPv4 address given by its four bytes in network order.
std::array<unsigned char, 16> ipv4_mapped(const unsigned char* ipv4) {
    std::array<unsigned char, 16> bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, ipv4, 4);
    return bytes;
}

// Accepts the text only when all of it is the number: for "12x" the parse stops before the "x", so
// `end` falls short and the result is nullopt. A value too large for `Number` sets `error` and is
// refused too.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "0100007F:13B0" (tcp) or 32 hexadecimal digits and a port (tcp6). Each group of 8 digits is
// one 32-bit word as the kernel held it in memory, printed as a number of this machine.
std::optional<SocketAddress> parse_table_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 != 4) {
        return std::nullopt;
    }
    const std::string_view hex = text.substr(0, colon);
    if (hex.size() != 8 && hex.size() != 32) {
        return std::nullopt;
    }
    unsigned char raw[16];
    // On a little-endian machine "0100007F" becomes 0x0100007F, whose bytes in memory are 7F 00 00
    // 01, that is 127.0.0.1. The copy must keep the machine's order; swapping bytes here would
    // break the match with `socket_address`.
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) {
            return std::nullopt;
        }
        std::memcpy(raw + word * 4, &*value, 4);
    }
    // The port is printed as an ordinary number and needs no reordering: "13B0" is 5040.
    const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port) {
        return std::nullopt;
    }
    SocketAddress address;
    if (hex.size() == 8) {
        address.bytes = ipv4_mapped(raw);
    } else {
        std::memcpy(address.bytes.data(), raw, 16);
    }
    address.port = *port;
    return address;
}

// The fields are views into `line`, so they must not outlive it. Columns after the first `at_most`
// are left unread.
std::vector<std::string_view> split_blanks(std::string_view line, std::size_t at_most) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (fields.size() < at_most) {
        at = line.find_first_not_of(" \t\r\n", at);
        if (at == std::string_view::npos) {
            break;
        }
        const auto end = line.find_first_of(" \t\r\n", at);
        fields.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        // At the end of the line this is npos, from which the next search finds nothing, so the
        // loop ends.
        at = end;
    }
    return fields;
}

}  // namespace

std::optional<SocketAddress> socket_address(std::string_view numeric_address, int port) {
    if (port < 0 || port > 65535) {
        return std::nullopt;
    }
    // `inet_pton` needs a terminated string, which a view does not promise.
    const std::string text(numeric_address);
    SocketAddress address;
    address.port = port;
    unsigned char raw[16];
    if (inet_pton(AF_INET, text.c_str(), raw) == 1) {
        address.bytes = ipv4_mapped(raw);
        return address;
    }
    if (inet_pton(AF_INET6, text.c_str(), raw) == 1) {
        std::memcpy(address.bytes.data(), raw, 16);
        return address;
    }
    return std::nullopt;
}

std::optional<SocketTableRow> parse_socket_table_line(std::string_view line) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto fields = split_blanks(line, 10);
    // A row starts with its number and a colon, as in "12:"; the heading's "sl" has no colon and
    // stops here.
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':' ||
        !parse_number<unsigned>(fields[0].substr(0, fields[0].size() - 1), 10)) {
        return std::nullopt;
    }
    const auto local = parse_table_address(fields[1]);
    const auto remote = parse_table_address(fields[2]);
    // The state is hexadecimal, unlike the uid and inode: "0A" is 10, a listening socket.
    const auto state = parse_number<int>(fields[3], 16);
    const auto uid = parse_number<std::uint32_t>(fields[7], 10);
    const auto inode = parse_number<std::uint64_t>(fields[9], 10);
    if (!local || !remote || !state || !uid || !inode) {
        return std::nullopt;
    }
    return SocketTableRow{*local, *remote, *state, *uid, *inode};
}

std::optional<SocketTableRow> find_socket_row(const std::filesystem::path& table,
                                              const SocketAddress& local,
                                              const SocketAddress& remote) {
    std::ifstream in(table);
    std::string line;
    // A table that could not be opened fails the first read, so it ends as "not found".
    while (std::getline(in, line)) {
        const auto row = parse_socket_table_line(line);
        // The state is not compared, so a time-wait row matches as well; the caller can tell from
        // `state`.
        if (row && row->local == local && row->remote == remote) {
            return row;
        }
    }
    return std::nullopt;
}

}  // namespace server_config_web
