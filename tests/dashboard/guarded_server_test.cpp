// The listeners' own defences, on a small GuardedServer with short limits: a connection is
// refused by its admission before any byte is read; connections beyond the workers and the
// queue are closed unread; a client that sends a byte now and then, each in time for the next
// read, is stopped by the whole-request deadline, while a handler that takes longer than the
// deadline still answers; and cpp-httplib's own bounds on the request line and the headers
// hold as the node's builds set them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_config_web/guarded_server.hpp"

namespace server_config_web::testing {
namespace {

using namespace std::chrono_literals;

// Two workers, two waiting connections, a 3 s deadline and 2 s per read.
constexpr ListenerLimits kSmallLimits{2, 2, std::chrono::seconds(3), std::chrono::seconds(2),
                                      1024};

class GuardedServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.Get("/", GuardedServer<httplib::Server>::unhurried(
                             [](const httplib::Request&, httplib::Response& response) {
                                 response.set_content("page", "text/plain");
                             }));
        // Longer than the deadline: the handler is the node's own work.
        server_.Get("/slow", GuardedServer<httplib::Server>::unhurried(
                                 [](const httplib::Request&, httplib::Response& response) {
                                     std::this_thread::sleep_for(4s);
                                     response.set_content("slow page", "text/plain");
                                 }));
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        serving_ = std::thread([this] { server_.listen_after_bind(); });
    }

    // Closing the listening socket ends the accept loop, as the node's servers are stopped
    // (httplib's stop() would assert that the socket is still open).
    void TearDown() override {
        server_.close_listener();
        serving_.join();
    }

    int connect_client() const {
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return sock;
    }

    static void send_text(int sock, const std::string& text) {
        ::send(sock, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // Everything the server sends until it closes the connection or `limit` passes; `closed`
    // tells which.
    static std::string read_until_closed(int sock, std::chrono::milliseconds limit, bool& closed) {
        std::string received;
        const auto end = std::chrono::steady_clock::now() + limit;
        closed = false;
        while (std::chrono::steady_clock::now() < end) {
            pollfd entry{sock, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::recv(sock, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                closed = true;
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
        return received;
    }

    static std::string status_line(const std::string& answer) {
        return answer.substr(0, answer.find("\r\n"));
    }

    std::string get(const std::string& path, std::chrono::milliseconds limit = 10s) const {
        const int sock = connect_client();
        send_text(sock, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        bool closed = false;
        std::string answer = read_until_closed(sock, limit, closed);
        ::close(sock);
        return answer;
    }

    GuardedServer<httplib::Server> server_{kSmallLimits};
    int port_ = 0;
    std::thread serving_;
};

TEST_F(GuardedServerTest, AnAdmissionRefusalIsWrittenWholeAndNothingOfTheRequestIsRead) {
    std::atomic<int> admitted{0};
    server_.set_admission([&admitted](socket_t) -> std::optional<std::string> {
        if (admitted++ == 0) {
            return std::string(
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnon");
        }
        return std::nullopt;
    });
    const int sock = connect_client();
    // A request that is never finished: a server that read it would wait for its end.
    send_text(sock, "GET / HTTP/1.1\r\nHost: x\r\n");
    bool closed = false;
    const std::string answer = read_until_closed(sock, 10s, closed);
    ::close(sock);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnon");
    // The next connection is admitted and served.
    EXPECT_EQ(status_line(get("/")), "HTTP/1.1 200 OK");
}

TEST_F(GuardedServerTest, ConnectionsBeyondTheWorkersAndTheQueueAreClosedUnread) {
    // Two held by the workers, two waiting: each of them sent nothing yet.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_client());
    }
    // Let the workers take their two (a worker blocks reading); the queue then holds two.
    std::this_thread::sleep_for(200ms);
    const int beyond = connect_client();
    bool closed = false;
    const std::string answer = read_until_closed(beyond, 5s, closed);
    EXPECT_TRUE(closed) << "a fifth connection was kept";
    EXPECT_EQ(answer, "");
    ::close(beyond);
    for (int sock : held) {
        ::close(sock);
    }
    // Once the workers have let the closed connections go (a moment later: under emulation,
    // a while), a new one is served again.
    std::string served;
    for (int attempt = 0; attempt < 100 && status_line(served) != "HTTP/1.1 200 OK"; ++attempt) {
        std::this_thread::sleep_for(100ms);
        served = get("/");
    }
    EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
}

TEST_F(GuardedServerTest, ATrickleInTimeForEveryReadIsStoppedByTheWholeRequestDeadline) {
    // On a new connection, and on one kept alive after an answered request (its next request
    // has a deadline of its own).
    for (const bool after_an_answer : {false, true}) {
        const int sock = connect_client();
        bool closed = false;
        if (after_an_answer) {
            send_text(sock, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            const std::string answer = read_until_closed(sock, 500ms, closed);
            ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        }
        send_text(sock, "GET / HTTP/1.1\r\n");
        // A byte every 300 ms: each read's 2 s time-out is always met.
        for (int i = 0; i < 100 && !closed; ++i) {
            send_text(sock, "X");
            read_until_closed(sock, 300ms, closed);
        }
        ::close(sock);
        EXPECT_TRUE(closed) << "30 s of trickling were taken"
                            << (after_an_answer ? " after an answered request" : "");
    }
    EXPECT_EQ(server_.deadlines().expired_count(), 2u);
}

TEST_F(GuardedServerTest, AHandlerLongerThanTheDeadlineStillAnswers) {
    EXPECT_EQ(status_line(get("/slow")), "HTTP/1.1 200 OK");
    EXPECT_EQ(server_.deadlines().expired_count(), 0u);
}

TEST_F(GuardedServerTest, AKeptAliveConnectionGetsANewDeadlineForEachRequest) {
    const int sock = connect_client();
    for (int i = 0; i < 5; ++i) {
        // Each request 800 ms after the last answer: 4 s in all, more than one deadline,
        // each request well in time for its own (and for the 2 s a connection may idle).
        std::this_thread::sleep_for(800ms);
        send_text(sock, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer;
        bool closed = false;
        while (!closed && answer.find("\r\n\r\npage") == std::string::npos) {
            answer += read_until_closed(sock, 50ms, closed);
        }
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << "request " << i;
        EXPECT_FALSE(closed) << "request " << i;
    }
    ::close(sock);
}

// What the node's builds let cpp-httplib read of a head (cmake/HttplibLimits.cmake).
TEST_F(GuardedServerTest, TheHeadIsBoundedLineByLineAndInItsNumberOfHeaders) {
    struct HeadCase {
        const char* what;
        std::string head;
        const char* answer;  // the status line, "" for a connection closed without one
    };
    std::string many_headers;
    for (int i = 0; i < 65; ++i) {
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    }
    const HeadCase cases[] = {
        {"a target longer than 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long"},
        {"a request line longer than 16 KiB", "GET /" + std::string(20000, 'a'), ""},
        {"a header line longer than 8 KiB",
         "GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'v') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"65 headers", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"a head within the bounds", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        const int sock = connect_client();
        send_text(sock, c.head);
        bool closed = false;
        const std::string answer = read_until_closed(sock, 10s, closed);
        ::close(sock);
        EXPECT_EQ(status_line(answer), c.answer) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
}

}  // namespace
}  // namespace server_config_web::testing
