// A name server of the test's own on a loopback address, port 53, over UDP: it answers an
// address query (A) for the one name it holds with its IPv4 address, any other query for that
// name with no answer, and any other name with "no such name". Enough for the C library's
// resolver of a program whose resolv.conf names it. Counts the queries for its name, so a test
// can tell that a program reached a server through the name and not an address.
//
// Binding port 53 needs root; `bind_error` says why it could not. Serves on a thread of its own
// until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class DnsResponder {
  public:
    DnsResponder(const std::string& listen_address, std::string name, const std::string& address)
        : name_(lower(std::move(name))) {
        inet_pton(AF_INET, address.c_str(), &answer_address_);
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        inet_pton(AF_INET, listen_address.c_str(), &where.sin_addr);
        if (socket_ < 0 ||
            bind(socket_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
            bind_error_ = "cannot serve DNS on " + listen_address + ":53: " + std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    ~DnsResponder() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (socket_ >= 0) {
            close(socket_);
        }
    }

    // Empty when serving.
    const std::string& bind_error() const { return bind_error_; }
    // Queries answered for the name held (of any type).
    int queries_for_name() const { return queries_for_name_.load(); }

  private:
    static std::string lower(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }

    void serve() {
        std::vector<std::uint8_t> query(512);
        while (!stopping_) {
            pollfd ready{socket_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            sockaddr_in peer{};
            socklen_t peer_size = sizeof peer;
            const ssize_t size = recvfrom(socket_, query.data(), query.size(), 0,
                                          reinterpret_cast<sockaddr*>(&peer), &peer_size);
            std::vector<std::uint8_t> reply;
            if (size > 12 && answer(query.data(), static_cast<std::size_t>(size), reply)) {
                sendto(socket_, reply.data(), reply.size(), 0,
                       reinterpret_cast<const sockaddr*>(&peer), peer_size);
            }
        }
    }

    // The reply to one query of one question; false for anything else (ignored).
    bool answer(const std::uint8_t* query, std::size_t size, std::vector<std::uint8_t>& reply) {
        if (query[4] != 0 || query[5] != 1) {
            return false;
        }
        std::string name;
        std::size_t at = 12;
        while (at < size && query[at] != 0) {
            const std::size_t length = query[at];
            if (length > 63 || at + 1 + length > size) {
                return false;
            }
            if (!name.empty()) {
                name += '.';
            }
            name.append(reinterpret_cast<const char*>(query + at + 1), length);
            at += 1 + length;
        }
        const std::size_t question_end = at + 5;  // the zero byte, type and class
        if (question_end > size) {
            return false;
        }
        const unsigned type = (query[at + 1] << 8) | query[at + 2];
        const bool ours = lower(name) == name_;
        const bool address = ours && type == 1;
        queries_for_name_ += ours ? 1 : 0;

        reply.assign(query, query + question_end);
        reply[2] = 0x81 | (query[2] & 0x01);  // a response, recursion desired as asked
        reply[3] = ours ? 0x80 : 0x83;        // recursion available; no error or NXDOMAIN
        reply[6] = 0;
        reply[7] = address ? 1 : 0;  // answers
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (address) {
            const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            reply.insert(reply.end(), record, record + sizeof record);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&answer_address_);
            reply.insert(reply.end(), bytes, bytes + 4);
        }
        return true;
    }

    std::string name_;
    in_addr answer_address_{};
    int socket_ = -1;
    std::string bind_error_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> queries_for_name_{0};
    std::thread thread_;
};

}  // namespace e2e
