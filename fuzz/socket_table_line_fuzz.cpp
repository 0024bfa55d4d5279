// Lines of the kernel's TCP socket tables from arbitrary bytes, and the numeric addresses
// cpp-httplib reports.
//
// A line that is read back as a row names two ends whose ports fit in 16 bits; reading is a
// pure function of the line (the same line read twice gives the same row); a numeric address
// that is read gives a port in range and reads back the same the second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server_config_web/socket_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto row = server_config_web::parse_socket_table_line(text);
    if (row) {
        const bool ports_fit = row->local.port >= 0 && row->local.port <= 65535 &&
                               row->remote.port >= 0 && row->remote.port <= 65535;
        const auto again = server_config_web::parse_socket_table_line(text);
        if (!ports_fit || !again || again->local != row->local || again->remote != row->remote ||
            again->uid != row->uid || again->inode != row->inode || again->state != row->state) {
            std::abort();
        }
    }

    // The first two bytes choose a port; the rest is taken as a numeric address.
    if (size >= 2) {
        const int port = (data[0] << 8) | data[1];
        const std::string_view address = text.substr(2);
        const auto read = server_config_web::socket_address(address, port);
        if (read &&
            (read->port != port || server_config_web::socket_address(address, port) != read)) {
            std::abort();
        }
    }
    return 0;
}
