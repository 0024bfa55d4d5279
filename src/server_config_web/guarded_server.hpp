// An httplib server (plain or TLS) that holds under attack: the node's two listeners, the
// dashboard and the metrics listener, are both one.
//
// What it adds to cpp-httplib's own bounds on a request's head (cmake/HttplibLimits.cmake):
// - admission: a connection may be refused as soon as a worker takes it, before any byte of
//   it is read (the dashboard refuses there an account that may not use it); the refusal's
//   answer is written whole and the connection closed;
// - a cap on open connections: the workers' plus a short queue of accepted connections
//   waiting for one; a connection beyond them is closed at once, unread, so that no number of
//   connections reaches the process's descriptor limit;
// - a whole-request deadline (request_deadlines.hpp) beside the per-read time-out;
// - a listening socket that can be closed from another thread at any time. httplib's own
//   stop() does nothing until the accept loop runs, so a stop that comes early (a Ctrl-C
//   during start-up) would be lost; closing the listening socket works at any time: a loop that
//   has not started yet finds no socket and ends at once.
//
// Route handlers registered through unhurried() run without the deadline.
//
// Also the socket options both of the node's servers bind with.
//
// Thread-safety: configure it before it serves; close_listener may be called from any thread,
// once or more; the admission function runs on the workers, several at a time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server_config_web/connection_socket.hpp"
#include "server_config_web/request_deadlines.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace server_config_web {

// How much of the process one listener may hold.
struct ListenerLimits {
    std::size_t workers = 0;
    // Accepted connections waiting for a worker; beyond, a connection is closed unread.
    std::size_t queued_connections = 0;
    // To send one request whole, from the first byte awaited to the last one read.
    std::chrono::seconds request_deadline{0};
    // Each wait for data, and for the client to take an answer's bytes.
    std::chrono::seconds io_timeout{0};
    // Of a request's body; a larger one is refused (413) before it is read.
    std::size_t max_body = 0;
};

// What the admission decides for a connection taken by a worker: nullopt serves it, a text is
// the whole raw HTTP answer written to it before it is closed unread.
using ConnectionAdmission = std::function<std::optional<std::string>(socket_t)>;

template <class Base>
class GuardedServer : public Base {
  public:
    template <class... Arguments>
    GuardedServer(const ListenerLimits& limits, Arguments&&... arguments)
        : Base(std::forward<Arguments>(arguments)...),
          deadlines_(std::make_unique<RequestDeadlines>(limits.request_deadline)) {
        const std::size_t workers = limits.workers;
        const std::size_t queued = limits.queued_connections;
        this->new_task_queue = [workers, queued] {
            return new httplib::ThreadPool(workers, queued);
        };
        const auto io = static_cast<time_t>(limits.io_timeout.count());
        this->set_read_timeout(io, 0);
        this->set_write_timeout(io, 0);
        this->set_keep_alive_timeout(io);
        this->set_payload_max_length(limits.max_body);
        // Once an answer is written, the connection's next request gets a deadline of its own.
        this->set_logger([](const httplib::Request&, const httplib::Response&) {
            RequestDeadlines::restart_current();
        });
    }

    void set_admission(ConnectionAdmission admission) { admission_ = std::move(admission); }

    // `handler` as a route's handler that runs without the connection's deadline.
    static httplib::Server::Handler unhurried(httplib::Server::Handler handler) {
        return [handler = std::move(handler)](const httplib::Request& request,
                                              httplib::Response& response) {
            RequestDeadlines::lift_current();
            handler(request, response);
        };
    }

    const RequestDeadlines& deadlines() const { return *deadlines_; }

    void close_listener() {
        const socket_t sock = this->svr_sock_.exchange(INVALID_SOCKET);
        if (sock == INVALID_SOCKET) {
            return;
        }
        stop_connection(sock);
        close_connection(sock);
    }

  protected:
    bool process_and_close_socket(socket_t sock) override {
        if (admission_) {
            if (const auto refusal = admission_(sock)) {
                send_whole(sock, *refusal);
                close_unserved(sock);
                return true;
            }
        }
        RequestDeadlines::Watch watch(*deadlines_, sock);
        if (!watch.watching()) {
            close_unserved(sock);
            return false;
        }
        return Base::process_and_close_socket(sock);
    }

  private:
    // The client is told the connection ends; what it sent stays unread.
    static void close_unserved(socket_t sock) {
        stop_connection(sock);
        close_connection(sock);
    }

    ConnectionAdmission admission_;
    std::unique_ptr<RequestDeadlines> deadlines_;
};

// Exclusive use of the port: another process listening on it makes the bind fail instead of
// sharing the port (httplib's default would allow SO_REUSEPORT sharing). For httplib's
// set_socket_options.
inline void exclusive_port_options(socket_t sock) {
#ifdef _WIN32
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof(yes));
#else
    // SO_REUSEADDR only lets a restarted node take the port back from connections that are
    // still closing; it never lets two listeners share it.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
}

}  // namespace server_config_web
