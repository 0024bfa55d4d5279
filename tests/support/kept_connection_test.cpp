// The agent thread's one kept-alive connection (KeptConnection): reused while it lives, closed
// after any exchange that did not end cleanly, replaced when the peer closes it, and a POST
// never sent twice when a kept connection dies under it.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_error_text.hpp"
#include "support/tls_test_server.hpp"

namespace support::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using http_test::error_text_of;

class KeptConnectionTest : public ::testing::Test {
  protected:
    KeptConnectionTest()
        : server_([](httplib::Server& server, int) {
              const auto peer = [](const httplib::Request& req, httplib::Response& res) {
                  res.set_content(Json{{"port", req.remote_port}}.dump(), "application/json");
              };
              server.Get("/peer", peer);
              server.Post("/peer", peer);
              server.Get("/status/500", [](const httplib::Request&, httplib::Response& res) {
                  res.status = 500;
                  res.set_content("indisponible", "text/plain");
              });
              server.Get("/large", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(std::string(256 * 1024, 'x'), "application/octet-stream");
              });
              server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
                  std::this_thread::sleep_for(1500ms);
                  res.set_content("trop tard", "text/plain");
              });
          }) {}

    Request request(const std::string& method, const std::string& path) const {
        Request request;
        request.method = method;
        request.url = server_.url(path);
        request.verify.ca_file = server_.ca_file();
        if (method == "POST")
            request.json_body = Json{{"tache", 1}};
        return request;
    }

    int peer_port(const std::string& method) const {
        return send(request(method, "/peer")).json()["port"].get<int>();
    }

    http_test::TlsTestServer server_;
};

TEST_F(KeptConnectionTest, RequestsOfTheThreadShareOneConnectionAndOthersDoNot) {
    {
        KeptConnection kept;
        const int first = peer_port("GET");
        EXPECT_EQ(peer_port("POST"), first);
        // A whole error answer leaves the connection fit for the next request.
        EXPECT_EQ(send(request("GET", "/status/500")).status, 500);
        EXPECT_EQ(peer_port("GET"), first);
    }
    // Outside a KeptConnection (a dashboard worker's request) each request opens its own.
    std::set<int> ports;
    for (int i = 0; i < 3; ++i)
        ports.insert(peer_port("GET"));
    EXPECT_EQ(ports.size(), 3u);
}

// After an exchange that did not end cleanly, what the peer sends next on the connection is
// unknown: the next request goes out on a new one.
TEST_F(KeptConnectionTest, AConnectionLeftInDoubtIsNeverReused) {
    struct Case {
        const char* name;
        std::function<void(const Request&)> fail;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"a sink that throws",
         [](const Request& r) {
             EXPECT_THROW(send(r, [](std::string_view) { throw std::runtime_error("plein"); }),
                          std::runtime_error);
         },
         "/large"},
        {"an answer too large",
         [](const Request& r) {
             Request small = r;
             small.max_body_bytes = 1024;
             EXPECT_THAT(error_text_of([&] { send(small); }), HasSubstr("volumineuse"));
         },
         "/large"},
        {"a time-out",
         [](const Request& r) {
             Request hurried = r;
             hurried.read_timeout = 200ms;
             EXPECT_THAT(error_text_of([&] { send(hurried); }), HasSubstr("Délai"));
         },
         "/stall"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptConnection kept;
        const int before = peer_port("GET");
        c.fail(request("GET", c.path));
        EXPECT_NE(peer_port("GET"), before);
        EXPECT_EQ(send(request("GET", "/peer")).status, 200);
    }
}

// The platform closes an idle TLS connection with a close_notify then its FIN: the next
// request, a POST, goes out once on a new connection and succeeds.
TEST(KeptConnectionTls, AConnectionThePeerClosedWhileIdleIsReplacedUnnoticed) {
    std::atomic<int> posts{0};
    http_test::TlsTestServer server([&posts](httplib::Server& server, int) {
        server.set_keep_alive_timeout(1);
        server.Post("/tache", [&posts](const httplib::Request&, httplib::Response& res) {
            ++posts;
            res.set_content("ok", "text/plain");
        });
    });
    Request post;
    post.method = "POST";
    post.url = server.url("/tache");
    post.verify.ca_file = server.ca_file();
    post.json_body = Json{{"tache", 1}};
    KeptConnection kept;
    ASSERT_EQ(send(post).status, 200);
    // Past the server's keep-alive time: it has closed the connection (were it slower, the
    // request would go out on the live connection and pass all the same).
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(send(post).status, 200);
    EXPECT_EQ(posts.load(), 2);
}

// A plain HTTP/1.1 server written out by hand, because no library server lets a test close a
// connection after reading a request and before sending a byte of answer. Each connection is
// served on the listening thread, one after the other. `script(connection, request)` says, for
// the request-th request (from 1) of the connection-th connection (from 1), what to do.
class ScriptedServer {
  public:
    enum class Move { answer, answer_then_close, close_without_answer };
    using Script = std::function<Move(int connection, int request)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("test server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Requests read, over all connections.
    int requests_seen() const { return requests_seen_.load(); }
    int connections_seen() const { return connections_seen_.load(); }
    // Opened once the server has closed its first connection.
    http_test::Gate& connections_closed() { return closed_; }

  private:
    void serve() {
        while (!stopping_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0)
                return;
            const int number = ++connections_seen_;
            for (int request = 1; read_request(connection); ++request) {
                ++requests_seen_;
                const Move move = script_(number, request);
                if (move == Move::close_without_answer)
                    break;
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
                if (::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
                    break;
                if (move == Move::answer_then_close)
                    break;
            }
            ::close(connection);
            closed_.open();
        }
    }

    // Reads one request (headers, then a body of its Content-Length); false at the end of the
    // connection.
    static bool read_request(int connection) {
        std::string text;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        std::size_t wanted = 0;
        while (header_end == std::string::npos || text.size() < wanted) {
            const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return false;
            text.append(buffer, static_cast<std::size_t>(got));
            if (header_end == std::string::npos &&
                (header_end = text.find("\r\n\r\n")) != std::string::npos) {
                std::size_t body = 0;
                const std::size_t field = text.find("Content-Length: ");
                if (field != std::string::npos && field < header_end)
                    body = std::stoul(text.substr(field + 16));
                wanted = header_end + 4 + body;
            }
        }
        return true;
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_seen_{0};
    std::atomic<int> connections_seen_{0};
    http_test::Gate closed_;
    std::thread thread_;
};

Request plain(const ScriptedServer& server, const std::string& method) {
    Request request;
    request.method = method;
    request.url = server.url("/tache");
    if (method == "POST")
        request.json_body = Json{{"tache", 1}};
    return request;
}

// The peer closes the kept connection while it is idle (its keep-alive time ran out): the next
// request, a POST included, goes out once on a new connection without the caller noticing.
TEST(KeptConnectionPeer, AConnectionClosedWhileIdleIsReplacedUnnoticed) {
    for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        ScriptedServer server([](int, int) { return ScriptedServer::Move::answer_then_close; });
        KeptConnection kept;
        ASSERT_EQ(send(plain(server, "GET")).status, 200);
        // The close has reached this side before the next request looks at the connection.
        ASSERT_TRUE(server.connections_closed().wait_for(10s));
        EXPECT_EQ(send(plain(server, method)).status, 200);
        EXPECT_EQ(server.requests_seen(), 2);
        EXPECT_EQ(server.connections_seen(), 2);
    }
}

// The kept connection dies just after a request went out on it, before any answer: the peer
// may have acted on it. A GET goes again on a new connection; a POST fails, exactly as it would
// have on a connection of its own, and is not sent a second time.
TEST(KeptConnectionPeer, APostIsNeverSentTwiceWhenTheKeptConnectionDiesUnderIt) {
    const auto second_request_of_first_connection_dropped = [](int connection, int request) {
        return connection == 1 && request == 2 ? ScriptedServer::Move::close_without_answer
                                               : ScriptedServer::Move::answer;
    };
    {
        ScriptedServer server(second_request_of_first_connection_dropped);
        KeptConnection kept;
        ASSERT_EQ(send(plain(server, "GET")).status, 200);
        EXPECT_EQ(send(plain(server, "GET")).status, 200);
        EXPECT_EQ(server.requests_seen(), 3);
    }
    {
        ScriptedServer server(second_request_of_first_connection_dropped);
        KeptConnection kept;
        ASSERT_EQ(send(plain(server, "GET")).status, 200);
        EXPECT_THAT(error_text_of([&] { send(plain(server, "POST")); }),
                    HasSubstr("n'est pas renvoyée"));
        EXPECT_EQ(server.requests_seen(), 2);
        // The next request opens a new connection and goes through.
        EXPECT_EQ(send(plain(server, "POST")).status, 200);
        EXPECT_EQ(server.requests_seen(), 3);
    }
}

}  // namespace
}  // namespace support::http
