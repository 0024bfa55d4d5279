#include "request_cut.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform_sim {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;

// The library's TLS connection of the request. The library owns it and goes on using it once
// the handler returns; it is taken here for reading only before the library reads the body.
SSL* connection_of(const httplib::Request& request) {
    return const_cast<SSL*>(request.ssl);
}

// How many bytes of body the request can still deliver, at most `limit`.
std::size_t body_bytes_to_take(const httplib::Request& request, std::size_t limit) {
    if (request.has_header("Transfer-Encoding")) {
        return limit;
    }
    const std::string text = request.get_header_value("Content-Length");
    std::size_t announced = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), announced);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return std::min(limit, announced);
}

bool wait_readable(int descriptor, std::chrono::milliseconds wait) {
#ifdef _WIN32
    WSAPOLLFD ready{static_cast<SOCKET>(descriptor), POLLRDNORM, 0};
    return WSAPoll(&ready, 1, static_cast<int>(wait.count())) > 0;
#else
    pollfd ready{descriptor, POLLIN, 0};
    int outcome = 0;
    do {
        outcome = ::poll(&ready, 1, static_cast<int>(wait.count()));
    } while (outcome < 0 && errno == EINTR);
    return outcome > 0;
#endif
}

}  // namespace

std::string read_request_body_prefix(const httplib::Request& request, std::size_t limit,
                                     std::chrono::milliseconds wait) {
    SSL* ssl = connection_of(request);
    std::string taken;
    if (ssl == nullptr) {
        return taken;
    }
    const int descriptor = SSL_get_fd(ssl);
    const std::size_t wanted = body_bytes_to_take(request, limit);
    std::string piece(kPieceBytes, '\0');
    while (taken.size() < wanted) {
        // Bytes already decrypted inside OpenSSL do not show on the socket.
        if (SSL_pending(ssl) == 0 && !wait_readable(descriptor, wait)) {
            break;
        }
        const int asked = static_cast<int>(std::min(piece.size(), wanted - taken.size()));
        const int got = SSL_read(ssl, piece.data(), asked);
        if (got > 0) {
            taken.append(piece.data(), static_cast<std::size_t>(got));
            continue;
        }
        const int reason = SSL_get_error(ssl, got);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            break;
        }
    }
    return taken;
}

void reset_request_connection(const httplib::Request& request) {
    SSL* ssl = connection_of(request);
    const int descriptor = ssl == nullptr ? -1 : SSL_get_fd(ssl);
    if (descriptor < 0) {
        return;
    }
    // Closing a socket whose linger time is zero aborts its connection with a reset.
    linger abort_on_close{};
    abort_on_close.l_onoff = 1;
    abort_on_close.l_linger = 0;
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
               sizeof abort_on_close);
#ifdef _WIN32
    // A socket handle cannot be swapped here: the connection is only shut down.
    shutdown(static_cast<SOCKET>(descriptor), SD_BOTH);
#else
    // The library closes the descriptor itself later, so it is not closed here but pointed at
    // an unconnected datagram socket instead: that closes the TCP socket (sending the reset),
    // and the library's own answer then fails at once rather than raising SIGPIPE.
#if defined(SOCK_NONBLOCK)
    const int stand_in = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
#else
    // macOS takes no flags with the socket type: the same two through fcntl.
    const int stand_in = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (stand_in >= 0) {
        ::fcntl(stand_in, F_SETFL, O_NONBLOCK);
        ::fcntl(stand_in, F_SETFD, FD_CLOEXEC);
    }
#endif
    if (stand_in >= 0 && ::dup2(stand_in, descriptor) >= 0) {
        ::close(stand_in);
        return;
    }
    if (stand_in >= 0) {
        ::close(stand_in);
    }
    ::shutdown(descriptor, SHUT_RDWR);
#endif
}

}  // namespace platform_sim
