#include "support/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_error_text.hpp"
#include "support/tls_test_server.hpp"

namespace support::http {
namespace {

using namespace std::chrono_literals;
using http_test::TempDir;
using http_test::TlsTestServer;
using ::testing::HasSubstr;
using http_test::error_text_of;
using ::testing::Not;

constexpr const char* kToken = "jeton-secret-7f3a9c41";
constexpr std::size_t kPieceSize = 64 * 1024;
// Longest a handler holds an answer back when nothing releases it earlier.
constexpr auto kStallBound = 10s;

// Bytes that do not repeat with a short period, so a lost, doubled or reordered piece shows.
std::string pattern_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7919 + i / 251) % 256);
    }
    return bytes;
}

class HttpClientTest : public ::testing::Test {
  protected:
    HttpClientTest()
        : server_([this](httplib::Server& server, int port) { add_routes(server, port); }) {}

    Request get(const std::string& path) const {
        Request request;
        request.url = server_.url(path);
        request.verify.ca_file = server_.ca_file();
        request.headers["Authorization"] = std::string("Bearer ") + kToken;
        request.connect_timeout = 5s;
        request.read_timeout = 5s;
        return request;
    }

    Request post(const std::string& path) const {
        Request request = get(path);
        request.method = "POST";
        return request;
    }

    std::vector<httplib::MultipartFormData> received_uploads() {
        std::lock_guard lock(uploads_mutex_);
        return uploads_;
    }

  private:
    void add_routes(httplib::Server& server, int port) {
        server.Get("/echo-query", [](const httplib::Request& req, httplib::Response& res) {
            Json params = Json::object();
            for (const auto& [name, value] : req.params) {
                params[name] = value;
            }
            res.set_content(Json{{"target", req.target}, {"params", params}}.dump(),
                            "application/json");
        });
        server.Post("/echo-body", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(
                Json{{"content_type", req.get_header_value("Content-Type")}, {"body", req.body}}
                    .dump(),
                "application/json");
        });
        server.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(uploads_mutex_);
            for (const auto& [name, file] : req.files) {
                uploads_.push_back(file);
            }
            res.set_content("reçu", "text/plain");
        });
        server.Get("/echo-headers", [](const httplib::Request& req, httplib::Response& res) {
            Json seen = Json::object();
            for (const char* name : {"Authorization", "X-Trace", "Host"}) {
                seen[name] = req.has_header(name) ? Json(req.get_header_value(name)) : Json();
            }
            res.set_content(seen.dump(), "application/json");
        });
        server.Get("/echo-peer", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(Json{{"port", req.remote_port}}.dump(), "application/json");
        });
        server.Get("/redirect/other-host", [port](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("https://localhost:" + std::to_string(port) + "/echo-headers");
        });
        server.Get("/redirect/same-host", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/echo-headers");
        });
        server.Get("/redirect/loop", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/redirect/loop");
        });
        server.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(pattern_bytes(std::stoul(req.matches[1])), "application/octet-stream");
        });
        server.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            auto content = std::make_shared<std::string>(pattern_bytes(std::stoul(req.matches[1])));
            res.set_chunked_content_provider(
                "application/octet-stream", [content](size_t offset, httplib::DataSink& sink) {
                    const size_t length = std::min(kPieceSize, content->size() - offset);
                    if (length > 0) {
                        sink.write(content->data() + offset, length);
                    }
                    if (offset + length == content->size()) {
                        sink.done();
                    }
                    return true;
                });
        });
        server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_header("X-Mixed-Case", "Valeur Mixte");
            res.set_content("corps de la réponse " + std::string(req.matches[1]), "text/plain");
        });
        server.Get(R"(/status-large/(\d+))",
                   [](const httplib::Request& req, httplib::Response& res) {
                       res.status = std::stoi(req.matches[1]);
                       res.set_content(std::string(4096, 'e'), "text/plain");
                   });
        server.Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>" + std::string(1000, 'x') + "</html>", "text/html");
        });
        server.Get("/stall/before-headers",
                   [this](const httplib::Request&, httplib::Response& res) {
                       server_.release_gate().wait_for(kStallBound);
                       res.set_content("trop tard", "text/plain");
                   });
        server.Get("/stall/mid-body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0) {
                                                     sink.write("début ", 7);
                                                     return true;
                                                 }
                                                 server_.release_gate().wait_for(kStallBound);
                                                 sink.write("fin", 3);
                                                 sink.done();
                                                 return true;
                                             });
        });
        server.Get("/drop/sized", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                1024 * 1024, "application/octet-stream",
                [](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset > 0) {
                        return false;  // gives up part-way: the connection is closed
                    }
                    const std::string piece = pattern_bytes(kPieceSize);
                    sink.write(piece.data(), piece.size());
                    return true;
                });
        });
        server.Get("/drop/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                    if (offset > 0) {
                        return false;
                    }
                    const std::string piece = pattern_bytes(kPieceSize);
                    sink.write(piece.data(), piece.size());
                    return true;
                });
        });
        // Thirty pieces, one every 50 ms: the whole answer lasts longer than the client's
        // read time-out, but no single wait comes close to it.
        server.Get("/slow-steady", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 std::this_thread::sleep_for(50ms);
                                                 sink.write("0123456789", 10);
                                                 if (offset + 10 == 300) {
                                                     sink.done();
                                                 }
                                                 return true;
                                             });
        });
    }

    std::mutex uploads_mutex_;
    std::vector<httplib::MultipartFormData> uploads_;

  protected:
    // Last, so that it stops (and its handlers end) before the members they use go away.
    TlsTestServer server_;
};

TEST_F(HttpClientTest, QueryParametersArePercentEncoded) {
    struct Case {
        std::string value;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"a b", "a%20b"},
        {"x&y=z", "x%26y%3Dz"},
        {"é", "%C3%A9"},
        {"Non detectee", "Non%20detectee"},
        {"AA:BB-cc_dd.~", "AA%3ABB-cc_dd.~"},
    };
    for (const Case& c : cases) {
        Request request = get("/echo-query");
        request.query = {{"adresse_mac", c.value}, {"clé", "v"}};
        const Response response = send(request);
        ASSERT_EQ(response.status, 200) << c.value;
        const Json echoed = response.json();
        EXPECT_EQ(echoed["target"], "/echo-query?adresse_mac=" + c.encoded + "&cl%C3%A9=v");
        EXPECT_EQ(echoed["params"]["adresse_mac"], c.value);
        EXPECT_EQ(echoed["params"]["clé"], "v");
    }
}

TEST_F(HttpClientTest, JsonBodyIsSentAsApplicationJson) {
    Request request = post("/echo-body");
    request.json_body = Json{{"nom", "Noeud é"}, {"taille", 3}};
    Response response = send(request);
    ASSERT_EQ(response.status, 200);
    Json echoed = response.json();
    EXPECT_EQ(echoed["content_type"], "application/json");
    EXPECT_EQ(Json::parse(echoed["body"].get<std::string>()), *request.json_body);

    // A caller's header of the same name, in any case, replaces the client's own.
    request.headers["content-type"] = "application/json; charset=utf-8";
    echoed = send(request).json();
    EXPECT_EQ(echoed["content_type"], "application/json; charset=utf-8");
}

TEST_F(HttpClientTest, PostWithoutBodySendsEmptyBody) {
    const Json echoed = send(post("/echo-body")).json();
    EXPECT_EQ(echoed["body"], "");
}

TEST_F(HttpClientTest, FilePartIsStreamedFromTheFileOnEverySend) {
    TempDir dir;
    const std::string content = pattern_bytes(3 * 1024 * 1024 + 17);
    Request request = post("/upload");
    request.file_part = FilePart{
        "blob", "objet.bin", {dir.write_file("source", content)}, "application/x-blob-chiffre"};

    // The same request sent twice, as a retry does: the file is read again in full.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Response response = send(request);
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "reçu");
    }
    const auto uploads = received_uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto& upload : uploads) {
        EXPECT_EQ(upload.name, "blob");
        EXPECT_EQ(upload.filename, "objet.bin");
        EXPECT_EQ(upload.content_type, "application/x-blob-chiffre");
        EXPECT_TRUE(upload.content == content) << "received " << upload.content.size() << " bytes";
    }
}

TEST_F(HttpClientTest, MissingUploadFileIsAnHttpError) {
    Request request = post("/upload");
    request.file_part = FilePart{"blob", "objet.bin", {"/nonexistent/dir/objet.bin"}};
    EXPECT_THAT(error_text_of([&] { send(request); }), HasSubstr("/nonexistent/dir/objet.bin"));
    EXPECT_TRUE(received_uploads().empty());
}

TEST_F(HttpClientTest, SinkReceivesALargeBodyInPieces) {
    const std::size_t size = 4 * 1024 * 1024 + 3;
    std::string received;
    int pieces = 0;
    Request request = get("/chunked/" + std::to_string(size));
    request.max_body_bytes = 1024;  // the limit is for bodies held in memory only
    const Response response = send(request, [&](std::string_view piece) {
        received.append(piece);
        ++pieces;
    });
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.headers.at("content-type"), "application/octet-stream");
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == pattern_bytes(size));
}

TEST_F(HttpClientTest, SinkExceptionAbortsAndReachesTheCallerUnchanged) {
    struct DiskFull : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    std::size_t received = 0;
    const auto failing_sink = [&](std::string_view piece) {
        received += piece.size();
        if (received > 1024 * 1024) {
            throw DiskFull("disque plein");
        }
    };
    try {
        send(get("/chunked/" + std::to_string(8 * 1024 * 1024)), failing_sink);
        FAIL() << "the sink's exception did not propagate";
    } catch (const DiskFull& error) {
        EXPECT_STREQ(error.what(), "disque plein");
    }
    // The transfer stopped early and the client stays usable.
    EXPECT_LT(received, 8u * 1024 * 1024);
    EXPECT_EQ(send(get("/sized/10")).body, pattern_bytes(10));
}

TEST_F(HttpClientTest, BodyHeldInMemoryIsBoundedByMaxBodyBytes) {
    struct Case {
        std::string path;
        std::size_t limit;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"/sized/4096", 4096, true},
        {"/sized/4097", 4096, false},
        {"/chunked/300000", 300000, true},
        {"/chunked/300000", 299999, false},
        {"/sized/0", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
        Request request = get(c.path);
        request.max_body_bytes = c.limit;
        if (c.fits) {
            const Response response = send(request);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body.size(), c.limit);
        } else {
            const std::string text = error_text_of([&] { send(request); });
            EXPECT_THAT(text, HasSubstr("Réponse trop volumineuse"));
            EXPECT_THAT(text, HasSubstr(std::to_string(c.limit)));
        }
    }
}

TEST_F(HttpClientTest, ErrorStatusIsReturnedWithItsBodyNeverGivenToTheSink) {
    for (const int status : {400, 401, 404, 500, 503}) {
        SCOPED_TRACE(status);
        bool sink_called = false;
        Request request = get("/status/" + std::to_string(status));
        request.query = {{"adresse_mac", "AA:BB"}};
        const Response response = send(request, [&](std::string_view) { sink_called = true; });
        EXPECT_EQ(response.status, status);
        EXPECT_TRUE(response.is_error_status());
        EXPECT_FALSE(sink_called);
        EXPECT_EQ(response.body, "corps de la réponse " + std::to_string(status));
        EXPECT_EQ(response.headers.at("x-mixed-case"), "Valeur Mixte");
        try {
            raise_for_status(response, "GET");
            ADD_FAILURE() << "raise_for_status did not throw";
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.status(), status);
            EXPECT_EQ(std::string(error.what()),
                      "Erreur HTTP " + std::to_string(status) + " pour GET " +
                          server_.url("/status/" + std::to_string(status)));
        }
    }
}

TEST_F(HttpClientTest, SuccessStatusesPassRaiseForStatus) {
    for (const int status : {200, 201, 204, 304, 399}) {
        SCOPED_TRACE(status);
        const Response response = send(get("/status/" + std::to_string(status)));
        EXPECT_EQ(response.status, status);
        EXPECT_FALSE(response.is_error_status());
        EXPECT_NO_THROW(raise_for_status(response, "GET"));
    }
}

TEST_F(HttpClientTest, LargeErrorBodyIsCutAtTheLimitAndTheStatusKept) {
    Request request = get("/status-large/502");
    request.max_body_bytes = 100;
    const Response response = send(request, [](std::string_view) { FAIL() << "sink called"; });
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, std::string(100, 'e'));
}

TEST_F(HttpClientTest, JsonOfANonJsonBodyIsAShortFrenchError) {
    const Response response = send(get("/not-json"));
    ASSERT_EQ(response.status, 200);
    try {
        response.json();
        FAIL() << "json() accepted HTML";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with("Réponse JSON invalide")) << text;
        EXPECT_LT(text.size(), 300u);
    }
    Response binary;
    binary.body = "\xff\xfe\x01 pas du json";
    try {
        binary.json();
        FAIL() << "json() accepted binary";
    } catch (const std::runtime_error& error) {
        // Quoted input never brings invalid UTF-8 or control bytes into the text.
        const std::string text = error.what();
        EXPECT_EQ(text.find('\xff'), std::string::npos);
        EXPECT_EQ(text.find('\x01'), std::string::npos);
        EXPECT_NO_THROW(static_cast<void>(Json(text).dump()));
    }
}

TEST_F(HttpClientTest, RedirectToAnotherHostDropsAuthorization) {
    struct Case {
        std::string path;
        std::string final_host;
        bool authorization_kept;
    };
    const std::vector<Case> cases = {
        {"/redirect/same-host", "127.0.0.1", true},
        {"/redirect/other-host", "localhost", false},
        {"/echo-headers", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Request request = get(c.path);
        request.headers["X-Trace"] = "suivi-42";
        const Response response = send(request);
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.effective_url, server_.url("/echo-headers", c.final_host));
        const Json seen = response.json();
        EXPECT_EQ(seen["Host"], c.final_host + ":" + std::to_string(server_.port()));
        EXPECT_EQ(seen["X-Trace"], "suivi-42");
        if (c.authorization_kept) {
            EXPECT_EQ(seen["Authorization"], std::string("Bearer ") + kToken);
        } else {
            EXPECT_TRUE(seen["Authorization"].is_null()) << seen.dump();
        }
    }
}

TEST_F(HttpClientTest, ResponseHeaderNamesAreLowerCased) {
    const Response response = send(get("/status/200"));
    EXPECT_EQ(response.headers.at("x-mixed-case"), "Valeur Mixte");
    EXPECT_EQ(response.headers.count("X-Mixed-Case"), 0u);
    EXPECT_TRUE(response.headers.contains("content-length"));
}

TEST_F(HttpClientTest, TransportFailuresAreHttpErrorsWithoutSecrets) {
    struct Case {
        std::string name;
        std::function<Request()> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"CA that did not sign the certificate",
         [&] {
             Request r = get("/echo-headers");
             r.verify.ca_file = server_.other_ca_file();
             return r;
         },
         "certificate"},
        {"default trust store",
         [&] {
             Request r = get("/echo-headers");
             r.verify.ca_file.reset();
             return r;
         },
         "certificate"},
        {"missing CA file",
         [&] {
             Request r = get("/echo-headers");
             r.verify.ca_file = "/nonexistent/ca.pem";
             return r;
         },
         "/nonexistent/ca.pem"},
        {"refused connection",
         [&] {
             Request r = get("/echo-headers");
             r.url = "https://127.0.0.1:" + std::to_string(http_test::unused_local_port()) + "/x";
             return r;
         },
         "onnect"},
        {"too many redirects", [&] { return get("/redirect/loop"); }, "redirect"},
        {"connection dropped part-way through a sized body", [&] { return get("/drop/sized"); },
         "transfer closed"},
        {"connection dropped part-way through a chunked body", [&] { return get("/drop/chunked"); },
         "transfer closed"},
        {"no answer before the read time-out",
         [&] {
             Request r = get("/stall/before-headers");
             r.read_timeout = 300ms;
             return r;
         },
         "Délai d'attente dépassé: aucune donnée reçue depuis 300 ms"},
        {"body stalls after its first piece",
         [&] {
             Request r = get("/stall/mid-body");
             r.read_timeout = 300ms;
             return r;
         },
         "Délai d'attente dépassé: aucune donnée reçue depuis 300 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = c.make();
        request.query = {{"jeton", "valeur-de-requete"}};
        const std::string text = error_text_of([&] { send(request); });
        EXPECT_THAT(text, HasSubstr(c.expected));
        EXPECT_THAT(text, HasSubstr("GET https://"));
        EXPECT_THAT(text, Not(HasSubstr(kToken)));
        EXPECT_THAT(text, Not(HasSubstr("valeur-de-requete")));
    }
}

TEST(UrlForMessages, ShowsAnAddressWithoutItsQueryFragmentOrUserInformation) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"https://maj.example/1.2.0/manifest.json", "https://maj.example/1.2.0/manifest.json"},
        {"https://maj.example/p.zip?X-Signature=abc&exp=1", "https://maj.example/p.zip"},
        {"https://maj.example/p.zip#jeton=abc", "https://maj.example/p.zip"},
        {"https://depot:motdepasse@maj.example/p.zip", "https://maj.example/p.zip"},
        {"https://jeton@maj.example", "https://maj.example"},
        {"https://a:b@c@maj.example:8443/p?q=1#f", "https://maj.example:8443/p"},
        {"HTTP://Depot:Mdp@Maj.Example/P.zip", "HTTP://Maj.Example/P.zip"},
        {"https://maj.example/chemin/a@b.zip", "https://maj.example/chemin/a@b.zip"},
        {"https://maj.example?u=x@y", "https://maj.example"},
        {"//depot:motdepasse@maj.example/p.zip", "//maj.example/p.zip"},
        {"maj.example/p.zip?s=1", "maj.example/p.zip"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_for_messages(c.url), c.shown) << c.url;
    }
}

// Inside a KeptConnection requests share TLS sessions and the parsed CA file: neither may let a
// later request skip checking the certificate against its own trust settings.
TEST_F(HttpClientTest, AnEarlierVerifiedSessionNeverExcusesTheNextCertificateCheck) {
    KeptConnection kept;
    ASSERT_EQ(send(get("/echo-headers")).status, 200);
    Request other_ca = get("/echo-headers");
    other_ca.verify.ca_file = server_.other_ca_file();
    EXPECT_THAT(error_text_of([&] { send(other_ca); }), HasSubstr("certificate"));
    Request default_store = get("/echo-headers");
    default_store.verify.ca_file.reset();
    EXPECT_THAT(error_text_of([&] { send(default_store); }), HasSubstr("certificate"));
    EXPECT_EQ(send(get("/echo-headers")).status, 200);
}

// Descriptors of this process that are Unix-domain sockets (libcurl's internal socket pairs;
// the test server only holds TCP ones).
std::size_t unix_socket_descriptors() {
    std::set<std::string> unix_inodes;
    std::ifstream table("/proc/self/net/unix");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 7 && fields >> field; ++i) {
        }
        unix_inodes.insert(field);
    }
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") &&
            unix_inodes.count(target.substr(8, target.size() - 9)) > 0) {
            ++count;
        }
    }
    return count;
}

// A pooled thread (a dashboard worker) sends a request now and then: nothing of it may stay
// behind, or every worker would hold descriptors and a parsed CA file for good.
TEST_F(HttpClientTest, NothingStaysBehindARequestUnlessAKeptStateHoldsIt) {
    const std::size_t before = unix_socket_descriptors();
    // A thread of its own, still alive when counting, as a pool's worker would be.
    http_test::Gate requests_done;
    http_test::Gate counted;
    std::atomic<int> successes{0};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            successes += send(get("/echo-headers")).status == 200 ? 1 : 0;
        }
        requests_done.open();
        counted.wait_for(kStallBound);
    });
    ASSERT_TRUE(requests_done.wait_for(kStallBound));
    EXPECT_EQ(unix_socket_descriptors(), before);
    counted.open();
    worker.join();
    EXPECT_EQ(successes.load(), 3);
    {
        KeptConnection kept;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(send(get("/echo-headers")).status, 200);
        }
        KeptConnection nested;  // changes nothing, and its end leaves the outer one working
    }
    EXPECT_EQ(unix_socket_descriptors(), before);
}

TEST_F(HttpClientTest, ASinkedTransferFailsTheSameWayWhenTheConnectionDrops) {
    std::size_t received = 0;
    Request request = get("/drop/sized");
    const std::string text =
        error_text_of([&] { send(request, [&](std::string_view p) { received += p.size(); }); });
    EXPECT_THAT(text, HasSubstr("transfer closed"));
    EXPECT_LE(received, kPieceSize);
}

TEST_F(HttpClientTest, ReadTimeOutBoundsEachWaitNotTheWholeExchange) {
    Request request = get("/slow-steady");
    request.read_timeout = 1000ms;
    const Response response = send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), 300u);
}

TEST_F(HttpClientTest, HeaderValueWithALineBreakIsRefusedWithoutQuotingIt) {
    const std::vector<std::string> values = {"Bearer abc\r\nX-Injected: 1", "a\nb",
                                             std::string("a\0b", 3)};
    for (const std::string& value : values) {
        Request request = get("/echo-headers");
        request.headers["Authorization"] = value;
        const std::string text = error_text_of([&] { send(request); });
        EXPECT_THAT(text, HasSubstr("Authorization"));
        EXPECT_THAT(text, Not(HasSubstr(value.substr(0, 3))));
    }
    Request request = get("/echo-headers");
    request.headers["Bad Name"] = "x";
    EXPECT_THAT(error_text_of([&] { send(request); }), HasSubstr("invalide"));
}

TEST_F(HttpClientTest, RequestsShapesThatCannotBeSentAreRefused) {
    Request put = get("/echo-body");
    put.method = "PUT";
    EXPECT_THROW(send(put), std::invalid_argument);
    Request get_with_body = get("/echo-body");
    get_with_body.json_body = Json::object();
    EXPECT_THROW(send(get_with_body), std::invalid_argument);
}

TEST_F(HttpClientTest, ConcurrentRequestsFromEightThreadsAllSucceed) {
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 4;
    std::atomic<int> successes{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kRequestsPerThread; ++i) {
                    const std::string value = "fil " + std::to_string(t) + "/" + std::to_string(i);
                    Request request = get("/echo-query");
                    request.query = {{"v", value}};
                    const Response response = send(request);
                    if (response.status == 200 && response.json()["params"]["v"] == value) {
                        ++successes;
                    }
                }
            } catch (const std::exception& error) {
                failures[t] = error.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_EQ(successes.load(), kThreads * kRequestsPerThread);
}

}  // namespace
}  // namespace support::http

namespace support::http {
namespace {

// The progress listener hears a transfer while its bytes move, before it ends, and only on the
// thread that listens: a body held half-way is released by the listener's own first call.
TEST(TransferProgress, IsToldWhileBytesMoveOnTheListeningThreadOnly) {
    http_test::Gate told;
    std::atomic<bool> released_by_listener{false};
    TlsTestServer server([&](httplib::Server& routes, int) {
        routes.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                    const std::string piece = pattern_bytes(kPieceSize);
                    if (offset == 0) {
                        sink.write(piece.data(), piece.size());
                        return true;
                    }
                    // The rest only once the client has told of the first piece.
                    released_by_listener = told.wait_for(kStallBound);
                    sink.write(piece.data(), piece.size());
                    sink.done();
                    return true;
                });
        });
        routes.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(pattern_bytes(1000), "application/octet-stream");
        });
    });
    Request held;
    held.url = server.url("/held");
    held.verify.ca_file = server.ca_file();
    Request small = held;
    small.url = server.url("/small");

    std::atomic<int> calls{0};
    {
        TransferProgressListener listener([&] {
            ++calls;
            told.open();
        });
        const Response response = send(held);
        EXPECT_EQ(response.body.size(), 2 * kPieceSize);
        EXPECT_TRUE(released_by_listener.load()) << "the listener heard nothing mid-transfer";

        // A request of another thread is not this thread's to hear.
        const int before = calls.load();
        std::thread other([&] { EXPECT_EQ(send(small).status, 200); });
        other.join();
        EXPECT_EQ(calls.load(), before);
    }
    // Once the listener is gone, nothing is told.
    const int after = calls.load();
    EXPECT_EQ(send(small).status, 200);
    EXPECT_EQ(calls.load(), after);
    told.open();
}

}  // namespace
}  // namespace support::http
