// The simulator's test face over real TLS: certificate verification, request recording,
// scripted answers, token checks, truncated and delayed answers, and waiting for requests.
#include "platform_simulator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "certificate_authority.hpp"

namespace platform_sim {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Drives a running platform simulator through cpp-httplib TLS clients and checks both ends: what
// the client got back and what the simulator recorded. In the fixture tests a fresh simulator
// starts before the body runs, answers are scripted for a method and path, and requests then go to
// whichever port it reports. Tests that need other options, or that check starting, stopping and
// clean-up, build their own simulator instead. Small helpers supply scratch folders, repeatable
// binary data and a streaming read that keeps the bytes of a broken answer.
constexpr char kBootstrapToken[] = "bootstrap-token-for-tests";
// Upper limit for waits that are expected to succeed. It costs nothing when the request arrives
// early, and turns a missing request into a failed assertion instead of a hang.
constexpr std::chrono::seconds kBoundedWait{20};

// A folder under the system temporary directory, removed at the end of the test.
class ScratchDir {
  public:
    // Two random numbers joined in the name keep concurrent test processes apart. An existing
    // folder of the same name would be accepted silently, since create_directories does not treat
    // that as an error.
    ScratchDir() {
        std::random_device random;
        path_ = fs::temp_directory_path() /
                ("quarvix-sim-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The overload taking an error code is used because an exception leaving a destructor
        // would end the whole test process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Replaces existing content and does no newline translation. The stream closes on return, so a
// request sent afterwards sees the complete file. The parent folder must already exist.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Reads byte for byte. A file that cannot be opened yields an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Repeatable data for spotting lost, shifted or altered bytes. Index 0 gives 0, index 1 gives 131,
// and index 7 gives 917 + 1 = 918, which masks to 150. Without the i / 7 term the sequence would
// repeat every 256 bytes; with it, index 256 gives 36 where index 0 gives 0, so a block misplaced
// by 256 bytes shows up. The zero bytes also expose code that treats the body as a C string.
std::string binary_pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return data;
}

// Sets only status and body. Headers, content type, delay, body file and cut-off keep their
// defaults until a test changes them.
SimAnswer answer_with(int status, std::string body) {
    SimAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// GoogleTest builds a new fixture object for each test, so scripts, recorded requests and token
// overrides do not carry over from one test to the next.
class PlatformSimulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PlatformSimulator::Options options;
        options.bootstrap_token = kBootstrapToken;
        options.model.generate_tasks = false;
        // Tests put files in this folder after the simulator has started, so it has to be looked
        // at when a request comes in, not just at start.
        options.model.updates_dir = updates_.path();
        simulator_ = std::make_unique<PlatformSimulator>(options);
        // Must come before any call to client(), which reads the port and the CA file of the
        // running simulator.
        simulator_->start();
    }

    // A client that verifies the server against the simulator's CA (or `ca_file`).
    std::unique_ptr<httplib::SSLClient> client(const std::string& host = "127.0.0.1",
                                               const fs::path& ca_file = {}) const {
        // The port is asked for on each call because it belongs to this test's simulator and is
        // not a fixed number.
        auto result = std::make_unique<httplib::SSLClient>(host, simulator_->port());
        result->set_ca_cert_path((ca_file.empty() ? simulator_->ca_file() : ca_file).string());
        result->enable_server_certificate_verification(true);
        result->set_connection_timeout(std::chrono::seconds(10));
        // Generous enough for ordinary answers. The two stall tests replace it, one with a shorter
        // value and one with a longer one.
        result->set_read_timeout(std::chrono::seconds(30));
        return result;
    }

    // Declared before the simulator so that it is destroyed after it: the folder still exists
    // while the simulator shuts down.
    ScratchDir updates_;
    std::unique_ptr<PlatformSimulator> simulator_;
};

// --- TLS ---

TEST_F(PlatformSimulatorTest, ServesTlsVerifiedByItsCaUnderBothNames) {
    // A standing answer, because the loop below requests the same path twice and a one-shot answer
    // would be used up by the first host.
    simulator_->script_always("GET", "/ping", answer_with(200, "pong"));
    // The certificate has to be valid for an IP address and for a DNS name, which TLS clients
    // match against different kinds of entries in it.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto result = client(host)->Get("/ping");
        // The result is false when no response arrived at all, so status and body may be read only
        // after this check.
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body, "pong");
    }
    // The file handed to clients must hold exactly the certificate that the simulator reports from
    // memory.
    EXPECT_EQ(read_file(simulator_->ca_file()), simulator_->ca_pem());
    EXPECT_EQ(simulator_->base_url(), "https://127.0.0.1:" + std::to_string(simulator_->port()));
}

TEST_F(PlatformSimulatorTest, RefusesClientsThatTrustAnotherCa) {
    ScratchDir scratch;
    const fs::path other_ca = scratch.path() / "other-ca.pem";
    // The other CA is generated with the same host name and address, so the names cannot be what
    // makes verification fail; only the signer differs.
    write_file(other_ca, generate_certificates({"localhost"}, {"127.0.0.1"}).ca_pem);

    // No answer is scripted, because the handshake fails before the request is sent.
    auto result = client("127.0.0.1", other_ca)->Get("/ping");

    ASSERT_FALSE(result);
    // Checking the exact error separates a rejected certificate from a server that merely could
    // not be reached.
    EXPECT_EQ(result.error(), httplib::Error::SSLServerVerification);
}

TEST(PlatformSimulatorLifecycle, WritesTheCaIntoTheGivenWorkDirAndRefusesASecondStart) {
    ScratchDir scratch;
    PlatformSimulator::Options options;
    // Neither folder level exists yet, so starting has to create both.
    options.work_dir = scratch.path() / "nested" / "sim";
    PlatformSimulator simulator(options);
    simulator.start();

    EXPECT_EQ(simulator.ca_file(), options.work_dir / "ca.pem");
    EXPECT_THAT(read_file(simulator.ca_file()), ::testing::StartsWith("-----BEGIN CERTIFICATE"));
    EXPECT_GT(simulator.port(), 0);
    // The running instance must refuse the call with an exception rather than open a second
    // listener.
    EXPECT_THROW(simulator.start(), std::logic_error);
    simulator.stop();
    simulator.stop();  // a second stop is harmless
}

TEST(PlatformSimulatorLifecycle, RemovesItsOwnWorkDirOnDestruction) {
    // Kept outside the inner block so that the path can still be checked once the simulator is
    // gone.
    fs::path work_dir;
    {
        PlatformSimulator simulator;
        simulator.start();
        work_dir = simulator.ca_file().parent_path();
        // Without this check the final expectation would also pass if the folder had never been
        // created.
        ASSERT_TRUE(fs::exists(simulator.ca_file()));
    }
    EXPECT_FALSE(fs::exists(work_dir));
}

// --- Recording ---

TEST_F(PlatformSimulatorTest, RecordsMethodPathDecodedQueryHeadersBodyTokenAndHost) {
    // The script answers in place of the token check, so an arbitrary token such as the one below
    // can be sent and still get a 200.
    simulator_->script("POST", "/api/servers/heartbeat", answer_with(200, "{}"));
    auto http = client();
    http->set_url_encode(false);  // send the query exactly as written here
    http->set_bearer_token_auth("node-token");

    auto result =
        http->Post("/api/servers/heartbeat?adresse_mac=AA%3ABB%3ACC&note=a+b%C3%A9",
                   httplib::Headers{{"X-Trace-Id", "trace-1"}}, R"({"k":1})", "application/json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());

    const auto recorded = simulator_->requests();
    ASSERT_EQ(recorded.size(), 1u);
    const RecordedRequest& request = recorded.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/servers/heartbeat");
    // Decoding turns %3A into a colon, the plus sign into a space, and %C3%A9 into the two UTF-8
    // bytes C3 A9. The path checked above carries no query.
    EXPECT_THAT(request.query,
                UnorderedElementsAre(Pair("adresse_mac", "AA:BB:CC"), Pair("note", "a b\xC3\xA9")));
    // Sent as X-Trace-Id and looked up in lower case: header lookup ignores case.
    EXPECT_EQ(request.header("x-trace-id"), "trace-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // httplib's server inserts this pseudo-header into the requests it hands over. An absent
    // header reads as an empty string.
    EXPECT_EQ(request.header("REMOTE_ADDR"), "") << "headers the library adds are not recorded";
    EXPECT_EQ(request.body, R"({"k":1})");
    // The token is recorded without the "Bearer " prefix that it has in the Authorization header.
    EXPECT_EQ(request.bearer_token, "node-token");
    EXPECT_EQ(request.host, "127.0.0.1:" + std::to_string(simulator_->port()));
    EXPECT_TRUE(request.parts.empty());
}

TEST_F(PlatformSimulatorTest, RecordsMultipartPartsWithBinaryContent) {
    // 3,145,745 bytes: large enough to arrive in many reads, with 17 extra bytes so that the end
    // does not fall on a round block boundary.
    const std::string blob = binary_pattern(3 * 1024 * 1024 + 17);
    simulator_->script("POST", "/api/servers/tasks/7/blob", answer_with(200, "{}"));

    auto result = client()->Post(
        "/api/servers/tasks/7/blob?adresse_mac=AA",
        httplib::MultipartFormDataItems{{"blob", blob, "object.bin", "application/octet-stream"}});
    ASSERT_TRUE(result) << httplib::to_string(result.error());

    // Filtering uses the path alone, so the query string sent with the request does not matter
    // here.
    const auto recorded = simulator_->requests_to("/api/servers/tasks/7/blob");
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_EQ(recorded[0].parts.size(), 1u);
    const RecordedPart& part = recorded[0].parts[0];
    EXPECT_EQ(part.name, "blob");
    EXPECT_EQ(part.filename, "object.bin");
    EXPECT_EQ(part.content_type, "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a mismatch does not dump megabytes of binary data into
    // the test output.
    EXPECT_TRUE(part.content == blob) << "part content differs from what was sent";
    // Multipart content is recorded in the parts and not a second time as a raw body; a JSON
    // request fills the body and leaves the parts empty.
    EXPECT_TRUE(recorded[0].body.empty());
}

TEST_F(PlatformSimulatorTest, KeepsArrivalOrderFiltersByPathAndClears) {
    simulator_->script_always("GET", "/a", answer_with(200, "a"));
    simulator_->script_always("GET", "/b", answer_with(200, "b"));
    // One client sends the requests one after another, each answered before the next begins, which
    // makes the arrival order certain.
    auto http = client();
    for (const char* path : {"/a", "/b", "/a?n=2"}) {
        ASSERT_TRUE(http->Get(path));
    }

    std::vector<std::string> paths;
    for (const auto& request : simulator_->requests()) {
        paths.push_back(request.path);
    }
    EXPECT_THAT(paths, ElementsAre("/a", "/b", "/a"));
    const auto to_a = simulator_->requests_to("/a");
    ASSERT_EQ(to_a.size(), 2u);
    // Index 1 is the third request overall: the filter drops /b but keeps the order of the rest.
    EXPECT_THAT(to_a[1].query, ElementsAre(Pair("n", "2")));

    simulator_->clear_requests();
    EXPECT_TRUE(simulator_->requests().empty());
}

TEST(PlatformSimulatorLifecycle, KeepsOnlyTheLatestRequestsWhenBounded) {
    PlatformSimulator::Options options;
    // The limit is an option given at construction, which is why this test cannot use the
    // fixture's simulator.
    options.max_recorded_requests = 2;
    PlatformSimulator simulator(options);
    simulator.start();
    simulator.script_always("GET", "/n", answer_with(200, ""));
    httplib::SSLClient http("127.0.0.1", simulator.port());
    http.set_ca_cert_path(simulator.ca_file().string());
    http.enable_server_certificate_verification(true);
    for (const char* target : {"/n?i=1", "/n?i=2", "/n?i=3"}) {
        ASSERT_TRUE(http.Get(target));
    }

    const auto recorded = simulator.requests();
    ASSERT_EQ(recorded.size(), 2u);
    // Three requests against a limit of two: i=1 is discarded, while i=2 and i=3 stay, oldest
    // first.
    EXPECT_THAT(recorded[0].query, ElementsAre(Pair("i", "2")));
    EXPECT_THAT(recorded[1].query, ElementsAre(Pair("i", "3")));
}

TEST_F(PlatformSimulatorTest, RecordsEveryRequestFromConcurrentClients) {
    simulator_->script_always("GET", "/concurrent", answer_with(200, "ok"));
    constexpr int kThreads = 6;
    constexpr int kRequestsEach = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Capturing by reference is sound because all threads are joined before the captured
        // locals go out of scope.
        threads.emplace_back([&] {
            // Each thread has its own client, and so its own connection, which makes the simulator
            // handle them in parallel.
            auto http = client();
            for (int i = 0; i < kRequestsEach; ++i) {
                auto result = http->Get("/concurrent");
                if (!result || result->status != 200) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 6 threads times 5 requests is 30. An exact count catches lost records as well as duplicates.
    EXPECT_EQ(simulator_->requests_to("/concurrent").size(),
              static_cast<std::size_t>(kThreads * kRequestsEach));
}

// --- Scripted answers ---

TEST_F(PlatformSimulatorTest, UsesOneShotAnswersInOrderThenTheStandingOne) {
    simulator_->script("GET", "/api/servers/tasks/next", answer_with(201, "first"));
    simulator_->script("GET", "/api/servers/tasks/next", answer_with(202, "second"));
    simulator_->script_always("GET", "/api/servers/tasks/next", answer_with(203, "always"));
    // Same path, other method: status 299 must not turn up in the GET answers, which shows that
    // scripts are kept per method and path.
    simulator_->script("POST", "/api/servers/tasks/next", answer_with(299, "other method"));
    auto http = client();

    std::vector<std::pair<int, std::string>> answers;
    // Four requests against two one-shot answers: 201 and 202 use those up in order, then the
    // standing 203 answers twice.
    for (int i = 0; i < 4; ++i) {
        auto result = http->Get("/api/servers/tasks/next");
        ASSERT_TRUE(result);
        answers.emplace_back(result->status, result->body);
    }
    EXPECT_THAT(answers, ElementsAre(Pair(201, "first"), Pair(202, "second"), Pair(203, "always"),
                                     Pair(203, "always")));

    // Removes the standing answer too, so the next request falls through to the simulator's normal
    // handling.
    simulator_->clear_scripts();
    auto unscripted = http->Get("/api/servers/tasks/next");
    ASSERT_TRUE(unscripted);
    EXPECT_EQ(unscripted->status, 401) << "no token, no script: the token check answers";
}

TEST_F(PlatformSimulatorTest, ScriptedAnswersBypassTheTokenCheck) {
    simulator_->refuse_token("refused");
    simulator_->script("POST", "/api/servers/heartbeat", answer_with(500, "boom"));
    simulator_->script("POST", "/api/servers/heartbeat", answer_with(401, "scripted refusal"));
    auto refused = client();
    refused->set_bearer_token_auth("refused");
    auto bootstrap = client();
    bootstrap->set_bearer_token_auth(kBootstrapToken);

    // The order matters, since the one-shot answers are used in turn. The refused token gets the
    // scripted 500 instead of the check's 401, and the good token then gets the scripted 401, so
    // the script wins in both directions.
    auto first = refused->Post("/api/servers/heartbeat", "{}", "application/json");
    auto second = bootstrap->Post("/api/servers/heartbeat", "{}", "application/json");

    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->status, 500);
    EXPECT_EQ(first->body, "boom");
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(second->body, "scripted refusal");
}

TEST_F(PlatformSimulatorTest, SendsScriptedContentTypeAndHeaders) {
    SimAnswer answer = answer_with(418, "<p>teapot</p>");
    answer.content_type = "text/html; charset=utf-8";
    answer.headers.emplace("X-Sim-Note", "scripted");
    // The answer is complete before it is registered; the headers and content type set above must
    // reach the client as given.
    simulator_->script("GET", "/page", answer);

    auto result = client()->Get("/page");

    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 418);
    EXPECT_EQ(result->body, "<p>teapot</p>");
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(result->get_header_value("X-Sim-Note"), "scripted");
}

TEST_F(PlatformSimulatorTest, RedirectToTheOtherHostNameReachesTheSameServer) {
    const std::string port = std::to_string(simulator_->port());
    SimAnswer redirect = answer_with(302, "");
    // An absolute address naming the other host but the same port. The client has to connect again
    // under that name, and the certificate must be valid for it as well.
    redirect.headers.emplace("Location", "https://localhost:" + port + "/second?x=1");
    simulator_->script("GET", "/first", redirect);
    simulator_->script("GET", "/second", answer_with(200, "arrived"));
    auto http = client();
    // httplib does not follow redirects by default; without this the test would receive the 302
    // itself.
    http->set_follow_location(true);

    auto result = http->Get("/first");

    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->body, "arrived");
    const auto recorded = simulator_->requests();
    ASSERT_EQ(recorded.size(), 2u);
    // Both hops reach one server, so the recorded Host header is what tells which name the client
    // used.
    EXPECT_EQ(recorded[0].host, "127.0.0.1:" + port);
    EXPECT_EQ(recorded[1].path, "/second");
    EXPECT_EQ(recorded[1].host, "localhost:" + port);
    EXPECT_THAT(recorded[1].query, ElementsAre(Pair("x", "1")));
}

// --- Token check ---

TEST_F(PlatformSimulatorTest, ChecksTokensOnPlatformPathsOnly) {
    simulator_->accept_token("accepted-by-test");
    // The model would accept this token by itself, so the 401 expected below can only come from
    // the override.
    simulator_->refuse_token(kBootstrapToken);
    simulator_->refuse_token("accepted-then-refused");
    // Accepted after being refused, yet the table expects 401: a later acceptance does not lift a
    // refusal.
    simulator_->accept_token("accepted-then-refused");

    // The status tells how far a request got: 401 means the token check stopped it, 404 means it
    // passed the check or the path has none.
    struct Case {
        std::string token;
        std::string path;
        int expected_status;
    };
    // An accepted token reaches the model, which answers 404 for an endpoint it does not know.
    const std::vector<Case> cases = {
        {"", "/api/servers/no-such-endpoint", 401},
        {"unknown-token", "/api/servers/no-such-endpoint", 401},
        {"accepted-by-test", "/api/servers/no-such-endpoint", 404},
        {kBootstrapToken, "/api/servers/no-such-endpoint", 401},
        {"accepted-then-refused", "/api/servers/no-such-endpoint", 401},
        {"", "/updates/missing.zip", 404},
        {"unknown-token", "/elsewhere", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("token \"" + c.token + "\" on " + c.path);
        auto http = client();
        // An empty token stands for a request with no Authorization header at all, not for one
        // with an empty value.
        if (!c.token.empty()) {
            http->set_bearer_token_auth(c.token);
        }
        auto result = http->Get(c.path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.expected_status);
        // Refusals have to carry a JSON body with an error key, not just the status.
        if (c.expected_status == 401) {
            EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
            EXPECT_THAT(result->body, ::testing::HasSubstr("\"error\""));
        }
    }
}

TEST_F(PlatformSimulatorTest, AcceptsTheModelsBootstrapTokenUntilOverridesAreCleared) {
    auto http = client();
    http->set_bearer_token_auth(kBootstrapToken);
    const std::string path = "/api/servers/no-such-endpoint";

    EXPECT_EQ(http->Get(path)->status, 404);
    simulator_->refuse_token(kBootstrapToken);
    EXPECT_EQ(http->Get(path)->status, 401);
    // Clearing drops the refusal and hands the decision back to the model, so the same request
    // goes from 404 to 401 and back to 404.
    simulator_->clear_token_overrides();
    EXPECT_EQ(http->Get(path)->status, 404);
}

TEST_F(PlatformSimulatorTest, ServesUpdateFilesWithoutAToken) {
    const std::string package = binary_pattern(70000);
    // Written while the simulator is already running; the file must be served without a restart.
    write_file(updates_.path() / "package.zip", package);

    auto result = client()->Get("/updates/package.zip");

    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body == package) << "served package differs from the file";
}

// --- Cut and delayed answers ---

struct ReadOutcome {
    httplib::Error error = httplib::Error::Success;
    // Kept as the header's text; stays empty if the connection fails before any headers arrive.
    std::string announced_length;
    std::string received;
};

// A failed Get yields no response object, so the partial data would be lost. The two callbacks
// therefore store the announced length and each piece of the body as they arrive. Both return true
// to go on reading; false would cancel the transfer and change the reported error.
ReadOutcome read_streamed(httplib::SSLClient& http, const std::string& path) {
    ReadOutcome outcome;
    auto result = http.Get(
        path,
        [&](const httplib::Response& response) {
            outcome.announced_length = response.get_header_value("Content-Length");
            return true;
        },
        [&](const char* data, std::size_t length) {
            outcome.received.append(data, length);
            return true;
        });
    outcome.error = result.error();
    return outcome;
}

TEST_F(PlatformSimulatorTest, DropsTheConnectionAfterTheGivenNumberOfBodyBytes) {
    const std::string body = binary_pattern(300000);
    // The updates folder is used here only because it is removed after the test; the file is
    // served through the scripted answer, not under /updates/.
    const fs::path body_file = updates_.path() / "scripted-body.bin";
    write_file(body_file, body);

    struct Case {
        std::string name;
        std::size_t drop_after;
        bool from_file;
    };
    // Covers bodies from memory and from a file, and a cut at zero bytes, where the headers arrive
    // but no body does.
    const std::vector<Case> cases = {
        {"memory, mid-body", 100001, false},
        {"memory, before any byte", 0, false},
        {"file, mid-body", 200000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimAnswer answer;
        answer.content_type = "application/octet-stream";
        if (c.from_file) {
            answer.body_file = body_file;
        } else {
            answer.body = body;
        }
        // Zero is a real cut-off, not "no limit": the connection must drop before the first body
        // byte.
        answer.drop_after_bytes = c.drop_after;
        simulator_->script("GET", "/api/servers/tasks/9/blob", answer);

        auto http = client();
        const ReadOutcome outcome = read_streamed(*http, "/api/servers/tasks/9/blob");

        EXPECT_EQ(outcome.error, httplib::Error::Read);
        // The headers announce all 300000 bytes even though, say, only 100001 follow. That gap is
        // what makes the client report a read error instead of accepting a short body.
        EXPECT_EQ(outcome.announced_length, std::to_string(body.size()));
        EXPECT_EQ(outcome.received.size(), c.drop_after);
        // The bytes sent before the cut must be the exact beginning of the body, with nothing lost
        // on the way.
        EXPECT_TRUE(outcome.received == body.substr(0, c.drop_after));
    }
}

TEST_F(PlatformSimulatorTest, StreamsABodyFileWholeOrAnswers500WhenUnreadable) {
    const std::string body = binary_pattern(1024 * 1024 + 3);
    const fs::path body_file = updates_.path() / "whole.bin";
    write_file(body_file, body);
    SimAnswer from_file;
    from_file.content_type = "application/octet-stream";
    from_file.body_file = body_file;
    simulator_->script("GET", "/file", from_file);
    // Copied from the working answer, so the two scripts differ only in the file they name.
    SimAnswer missing = from_file;
    missing.body_file = updates_.path() / "missing.bin";
    simulator_->script("GET", "/file", missing);
    auto http = client();

    auto whole = http->Get("/file");
    // Takes the second one-shot answer, so it must follow the request for the readable file.
    auto unreadable = http->Get("/file");

    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == body) << "streamed body differs from the file";
    ASSERT_TRUE(unreadable);
    // A proper 500 needs the unreadable file to be noticed before the status line goes out, since
    // the status cannot be changed afterwards.
    EXPECT_EQ(unreadable->status, 500);
}

TEST_F(PlatformSimulatorTest, DelayedAnswerArrivesAfterItsDelay) {
    SimAnswer answer = answer_with(200, "late");
    // Well within the client's 30-second read time-out, so the delay must not cost the answer.
    answer.delay = std::chrono::milliseconds(300);
    simulator_->script("GET", "/slow", answer);

    auto result = client()->Get("/slow");

    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "late");
}

TEST_F(PlatformSimulatorTest, AStallOutlastsTheClientsTimeOut) {
    SimAnswer stall = answer_with(200, "never in time");
    // Far beyond any time-out in use, so the answer cannot slip in before the client gives up.
    stall.delay = std::chrono::hours(1);
    simulator_->script("GET", "/stall", stall);
    auto http = client();
    http->set_read_timeout(std::chrono::milliseconds(300));

    auto result = http->Get("/stall");

    ASSERT_FALSE(result);
    // The connection itself succeeded; the failure comes from waiting for the response.
    EXPECT_EQ(result.error(), httplib::Error::Read);
}

// A stop during an hour-long stall must end the stall; were it to wait, the test would hang
// until its time limit.
TEST_F(PlatformSimulatorTest, StopCutsAStallShort) {
    SimAnswer stall = answer_with(200, "never");
    stall.delay = std::chrono::hours(1);
    simulator_->script("GET", "/stall", stall);
    std::thread waiting_client([this] {
        auto http = client();
        // Longer than the stall, so the client cannot end the wait by itself and hide a stop that
        // does nothing.
        http->set_read_timeout(std::chrono::hours(2));
        auto result = http->Get("/stall");
        // Either a broken connection or a different status will do; only the scripted 200 would
        // mean that the stall ran to its end.
        EXPECT_TRUE(!result || result->status != 200);
    });
    // Makes sure that the request has reached the simulator before it is stopped. This works
    // because a request is recorded when it arrives, not when its delayed answer is sent.
    ASSERT_TRUE(simulator_->wait_for_requests("/stall", 1, kBoundedWait));

    // Has to precede the join: the client thread is blocked until the stop releases it.
    simulator_->stop();
    waiting_client.join();
}

// --- Waiting for requests ---

TEST_F(PlatformSimulatorTest, WaitsForRequestsFromABackgroundThread) {
    simulator_->script_always("GET", "/api/servers/tasks/next", answer_with(200, "{}"));
    std::thread background([this] {
        auto http = client();
        for (int i = 0; i < 3; ++i) {
            http->Get("/api/servers/tasks/next");
        }
    });

    // May begin before, during or after the three requests; requests already recorded count
    // towards the total.
    EXPECT_TRUE(simulator_->wait_for_requests("/api/servers/tasks/next", 3, kBoundedWait));
    // Once the thread has ended no further request can come, so the wait for a fourth below must
    // run out.
    background.join();
    EXPECT_FALSE(
        simulator_->wait_for_requests("/api/servers/tasks/next", 4, std::chrono::milliseconds(50)));
    // A zero time-out checks the present state without waiting. Requests to the other path do not
    // count for this one.
    EXPECT_FALSE(simulator_->wait_for_requests("/other", 1, std::chrono::milliseconds(0)));

    // Waiting looks at the requests still recorded, not at a running total, so after clearing even
    // one is too many to expect.
    simulator_->clear_requests();
    EXPECT_FALSE(
        simulator_->wait_for_requests("/api/servers/tasks/next", 1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace platform_sim
