// The dashboard in a real browser: headless Chromium, driven over its DevTools pipe, loads the
// page served in-process, submits one of the page's own forms, and lands on the redirect with
// the action done; the page's own style block is applied under its security policy. A form on
// another origin that posts to the dashboard is refused and changes nothing.
//
// Skipped when no Chromium is installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/agent_fixture.hpp"
#include "server_config_web/dashboard_server.hpp"
#include "support/json_values.hpp"
#include "tunnel_client/journal.hpp"

namespace {

namespace fs = std::filesystem;
using support::Json;
using Clock = std::chrono::steady_clock;

std::optional<fs::path> find_chromium() {
    for (const char* candidate :
         {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
        if (access(candidate, X_OK) == 0) {
            return fs::path(candidate);
        }
    }
    return std::nullopt;
}

// Headless Chromium with the DevTools protocol on a pipe: commands go to its descriptor 3 and
// answers come from its descriptor 4, one JSON message each, ended by a NUL byte.
class Chromium {
  public:
    Chromium(const fs::path& program, const fs::path& profile_dir) : log_(profile_dir / "log") {
        int to_browser[2];
        int from_browser[2];
        if (pipe2(to_browser, O_CLOEXEC) != 0 || pipe2(from_browser, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        fs::create_directories(profile_dir);
        pid_ = fork();
        if (pid_ == 0) {
            // Out of the way of 3 and 4 first, then into place (dup2 clears close-on-exec).
            const int commands = fcntl(to_browser[0], F_DUPFD, 10);
            const int answers = fcntl(from_browser[1], F_DUPFD, 10);
            dup2(commands, 3);
            dup2(answers, 4);
            const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            const std::string user_data = "--user-data-dir=" + profile_dir.string();
            std::vector<const char*> argv = {program.c_str(),
                                             "--headless",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--no-first-run",
                                             "--disable-background-networking",
                                             "--disable-component-update",
                                             "--disable-sync",
                                             user_data.c_str(),
                                             "--remote-debugging-pipe",
                                             "about:blank",
                                             nullptr};
            execv(program.c_str(), const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(to_browser[0]);
        close(from_browser[1]);
        commands_ = to_browser[1];
        answers_ = from_browser[0];
    }

    ~Chromium() {
        try {
            call("Browser.close", Json::object(), "", std::chrono::seconds(5));
        } catch (...) {
        }
        close(commands_);
        close(answers_);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Sends one command and returns its result; throws on an error answer or when no answer
    // comes within `limit`.
    Json call(const std::string& method, const Json& params, const std::string& session = "",
              std::chrono::seconds limit = std::chrono::seconds(30)) {
        const int id = ++last_id_;
        Json message{{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty()) {
            message["sessionId"] = session;
        }
        std::string text = message.dump();
        text.push_back('\0');
        if (write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("the browser's pipe is closed");
        }
        const auto deadline = Clock::now() + limit;
        while (true) {
            const auto end = buffer_.find('\0');
            if (end != std::string::npos) {
                Json answer = Json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                if (answer.value("id", 0) != id) {
                    continue;  // an event, or the answer to an abandoned command
                }
                if (answer.contains("error")) {
                    throw std::runtime_error(method + ": " + answer["error"].dump());
                }
                return answer["result"];
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error(method + ": no answer from the browser");
            }
            pollfd ready{answers_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) > 0) {
                char chunk[65536];
                const ssize_t got = read(answers_, chunk, sizeof(chunk));
                if (got <= 0) {
                    throw std::runtime_error(method + ": the browser went away");
                }
                buffer_.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }

    // Opens `url` in a new tab and returns the session that drives it.
    std::string open(const std::string& url) {
        const std::string target = call("Target.createTarget", {{"url", url}})["targetId"];
        return call("Target.attachToTarget",
                    {{"targetId", target}, {"flatten", true}})["sessionId"];
    }

    // The value of a JavaScript expression in the tab (null when it fails, e.g. mid-navigation).
    Json evaluate(const std::string& session, const std::string& expression) {
        try {
            Json result = call("Runtime.evaluate",
                               {{"expression", expression}, {"returnByValue", true}}, session);
            return result["result"].value("value", Json());
        } catch (const std::runtime_error&) {
            return Json();
        }
    }

    // Waits until the expression is true, at most `limit`.
    bool wait_for(const std::string& session, const std::string& expression,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (evaluate(session, expression) == Json(true)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string log() const {
        std::stringstream text;
        text << std::ifstream(log_).rdbuf();
        return text.str();
    }

  private:
    fs::path log_;
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    int last_id_ = 0;
    std::string buffer_;
};

class DashboardInBrowser : public tunnel_client::testing::AgentFixture {
  protected:
    void SetUp() override {
        chromium_path_ = find_chromium();
        if (!chromium_path_) {
            GTEST_SKIP() << "Chromium is not installed (looked for /usr/bin/chromium, "
                            "/usr/bin/chromium-browser and /usr/bin/google-chrome)";
        }
        AgentFixture::SetUp();
        server_ = std::make_unique<server_config_web::DashboardServer>(client(), 0);
        serving_ = std::thread([this] { server_->serve(); });
        browser_ = std::make_unique<Chromium>(*chromium_path_, work_dir_ / "chromium");
    }

    void TearDown() override {
        if (!chromium_path_) {
            return;
        }
        browser_.reset();
        server_->stop();
        serving_.join();
        server_.reset();
        AgentFixture::TearDown();
    }

    bool journal_holds(const std::string& text) const { return !lines_with(text).empty(); }

    std::string origin(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(server_->port());
    }

    std::optional<fs::path> chromium_path_;
    std::unique_ptr<server_config_web::DashboardServer> server_;
    std::thread serving_;
    std::unique_ptr<Chromium> browser_;
};

TEST_F(DashboardInBrowser, ThePagesOwnFormPostsAndLandsOnTheOutcome) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        tunnel_client::append_log("Ligne à effacer par le navigateur.");
        const std::string tab = browser_->open(origin(host) + "/?tab=logs");
        ASSERT_TRUE(
            browser_->wait_for(tab, "document.querySelector('button[name=clear_logs]') !== null"))
            << browser_->log();
        // The page's own style block passes the security policy.
        EXPECT_EQ(browser_->evaluate(tab, "getComputedStyle(document.body).backgroundColor"),
                  "rgb(244, 247, 251)");

        browser_->evaluate(tab, "document.querySelector('button[name=clear_logs]').click()");
        ASSERT_TRUE(browser_->wait_for(tab, "location.search.includes('ok=')")) << browser_->log();
        EXPECT_EQ(browser_->evaluate(tab, "location.href"),
                  origin(host) + "/?ok=Logs%20locaux%20effac%C3%A9s.&level=success&tab=logs");
        EXPECT_TRUE(browser_->wait_for(
            tab,
            "document.querySelector('.alert') !== null && "
            "document.querySelector('.alert').textContent === 'Logs locaux effacés.'"));
        EXPECT_EQ(browser_->evaluate(tab, "document.querySelector('td.log-message').textContent"),
                  "Aucun log disponible.");
        EXPECT_FALSE(journal_holds("Ligne à effacer par le navigateur."));
    }
}

TEST_F(DashboardInBrowser, AFormOnAnotherOriginCannotActOnTheDashboard) {
    tunnel_client::append_log("Ligne qui doit rester.");
    // Another site on this machine whose page posts to the dashboard as soon as it loads.
    httplib::Server other_site;
    const std::string page = "<!doctype html><form method=\"post\" action=\"" +
                             origin("127.0.0.1") +
                             "/\"><input type=\"hidden\" name=\"clear_logs\" value=\"1\"></form>"
                             "<script>document.forms[0].submit()</script>";
    other_site.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(page, "text/html");
    });
    const int other_port = other_site.bind_to_any_port("127.0.0.1");
    ASSERT_GT(other_port, 0);
    std::thread other_serving([&] { other_site.listen_after_bind(); });

    const std::string tab = browser_->open("http://127.0.0.1:" + std::to_string(other_port) + "/");
    EXPECT_TRUE(
        browser_->wait_for(tab, "location.port === '" + std::to_string(server_->port()) +
                                    "' && document.body !== null && "
                                    "document.body.textContent.includes('Requête refusée.')"))
        << browser_->log();
    EXPECT_TRUE(journal_holds("Ligne qui doit rester."));

    other_site.stop();
    other_serving.join();
}

}  // namespace
