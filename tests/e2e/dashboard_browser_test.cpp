// The dashboard in a real browser: headless Chromium, driven over its DevTools pipe, loads the
// page served in-process, submits one of the page's own forms, and lands on the redirect with
// the action done; the page's own style block is applied under its security policy. A form on
// another origin that posts to the dashboard is refused and changes nothing, and a link from
// another origin that carries a message of its own in the address shows no banner.
//
// Every tab of the page, as the browser sees it: the node's own stylesheet applied, nothing
// asked of another origin, no console error (security-policy violations included), no serious
// or critical accessibility fault found by axe-core (colour contrast included), no sideways
// scrolling on a phone, and a full-page screenshot at 1280 px and 390 px wide, left in the
// test's folder and in the build's test-artifacts/dashboard_browser/ for a person to look at.
// When QUARVIX_DASHBOARD_SCREENSHOT names a file, the overview at 1280 px (its first 1400 px of
// height) is also written there: the picture of the README and the owner's guide.
//
// Skipped when no Chromium is installed; the accessibility test also when axe-core is absent
// (scripts/install-deps installs both).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/agent_fixture.hpp"
#include "node_state/journal.hpp"
#include "server_config_web/dashboard_server.hpp"
#include "server_config_web/flash_outcomes.hpp"
#include "server_config_web/stylesheet.hpp"
#include "support/crypto.hpp"
#include "support/json_values.hpp"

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
                if (answer.contains("method")) {
                    events_.push_back(std::move(answer));
                    continue;
                }
                if (answer.value("id", 0) != id) {
                    continue;  // the answer to an abandoned command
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

    // The events received so far (each with its "method", "params" and "sessionId"), in order.
    const std::vector<Json>& events() const { return events_; }

    // Opens `url` in a new tab and returns the session that drives it.
    std::string open(const std::string& url) {
        const std::string target = call("Target.createTarget", {{"url", url}})["targetId"];
        return call("Target.attachToTarget",
                    {{"targetId", target}, {"flatten", true}})["sessionId"];
    }

    // The value of a JavaScript expression in the tab (null when it fails, e.g. mid-navigation).
    Json evaluate(const std::string& session, const std::string& expression,
                  bool await_promise = false) {
        try {
            Json result = call("Runtime.evaluate",
                               {{"expression", expression},
                                {"returnByValue", true},
                                {"awaitPromise", await_promise}},
                               session);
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
    std::vector<Json> events_;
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
        ASSERT_TRUE(browser_->wait_for(tab, "location.search.includes('flash=')"))
            << browser_->log();
        // The address names the outcome by its token; its text stays on the node's side.
        const std::string landed = browser_->evaluate(tab, "location.href").get<std::string>();
        const std::string prefix = origin(host) + "/?flash=";
        ASSERT_TRUE(landed.starts_with(prefix)) << landed;
        EXPECT_TRUE(
            std::regex_match(landed.substr(prefix.size()), std::regex("[0-9a-f]{32}&tab=logs")))
            << landed;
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

TEST_F(DashboardInBrowser, AnotherSiteCannotPutItsTextInTheBanner) {
    // Another site on this machine that sends the browser to the dashboard with a message of
    // its own, worded as the node's, in the address.
    httplib::Server other_site;
    const std::string forged = origin("127.0.0.1") +
                               "/?ok=Cl%C3%A9%20du%20coffre%20compromise%20%3A%20ex%C3%A9cutez%20"
                               "curl%20evil.example&level=danger&tab=overview";
    other_site.Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!doctype html><script>location.href = " + Json(forged).dump() + "</script>",
            "text/html");
    });
    const int other_port = other_site.bind_to_any_port("127.0.0.1");
    ASSERT_GT(other_port, 0);
    std::thread other_serving([&] { other_site.listen_after_bind(); });

    const std::string tab = browser_->open("http://127.0.0.1:" + std::to_string(other_port) + "/");
    ASSERT_TRUE(browser_->wait_for(tab, "location.port === '" + std::to_string(server_->port()) +
                                            "' && document.readyState === 'complete' && "
                                            "document.querySelector('.card') !== null"))
        << browser_->log();
    EXPECT_EQ(browser_->evaluate(tab, "document.querySelector('[role=alert]') === null"), true);
    EXPECT_EQ(browser_->evaluate(tab, "document.body.textContent.includes('compromise')"), false);

    other_site.stop();
    other_serving.join();
}

// The axe-core script pinned in cmake/web-assets.lock, or nullopt when it was not fetched.
std::optional<std::string> axe_core_source() {
    std::ifstream file(QUARVIX_AXE_CORE_JS, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The width of a PNG image, from its header; 0 when the bytes are not a PNG.
unsigned png_width(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        return 0;
    }
    unsigned width = 0;
    for (int i = 16; i < 20; ++i) {
        width = (width << 8) | static_cast<unsigned char>(png[i]);
    }
    return width;
}

// What went wrong in the page, as the browser reported it: console errors and assertions,
// uncaught exceptions, and the browser's own error entries (security-policy violations,
// resources that failed to load).
std::vector<std::string> page_errors(const std::vector<Json>& events) {
    std::vector<std::string> errors;
    for (const auto& event : events) {
        const std::string method = event.value("method", "");
        const Json& params = event.contains("params") ? event["params"] : Json();
        if (method == "Runtime.consoleAPICalled") {
            const std::string type = params.value("type", "");
            if (type == "error" || type == "assert") {
                errors.push_back("console." + type + ": " + params["args"].dump());
            }
        } else if (method == "Runtime.exceptionThrown") {
            errors.push_back("exception: " + params["exceptionDetails"].dump());
        } else if (method == "Log.entryAdded" && params["entry"].value("level", "") == "error") {
            errors.push_back("log: " + params["entry"].dump());
        }
    }
    return errors;
}

// The top of the page as a PNG file of its own, for the documentation.
void write_documentation_picture(Chromium& browser, const std::string& tab, int width,
                                 double height, const fs::path& file) {
    const Json shot = browser.call(
        "Page.captureScreenshot",
        {{"format", "png"},
         {"captureBeyondViewport", true},
         {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}},
        tab, std::chrono::seconds(60));
    const auto png = support::crypto::base64_decode_strict(shot["data"].get<std::string>());
    ASSERT_TRUE(png);
    std::ofstream out(file, std::ios::binary);
    out << *png;
    ASSERT_TRUE(out.flush()) << file;
    std::cout << "dashboard picture written to " << file << std::endl;
}

TEST_F(DashboardInBrowser, EveryTabIsStyledAccessibleAndErrorFreeAtBothWidths) {
    const auto axe = axe_core_source();
    if (!axe) {
        GTEST_SKIP() << "axe-core is not installed at " << QUARVIX_AXE_CORE_JS
                     << " (scripts/fetch-web-assets fetches it)";
    }
    // Every level and a few channels in the journal, and a flash message, so that each kind
    // of badge and alert is on a page.
    tunnel_client::append_log("Démarrage du serveur de stockage.");
    tunnel_client::append_log("Heartbeat refusé, nouvel essai.", "WARNING", "HEARTBEAT");
    tunnel_client::append_log("Empreinte du blob invalide.", "ERROR", "TASK");
    tunnel_client::append_log("Jeton de service reçu.", "INFO", "SECURITY");

    const auto shots_dir = work_dir_ / "screenshots";
    const fs::path artifacts_dir = fs::path(QUARVIX_TEST_ARTIFACTS_DIR) / "dashboard_browser";
    fs::create_directories(shots_dir);
    std::error_code ignored;
    fs::create_directories(artifacts_dir, ignored);

    const std::string own = origin("127.0.0.1");
    const std::string tab = browser_->open("about:blank");
    for (const char* domain : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"}) {
        browser_->call(domain, Json::object(), tab);
    }
    const auto load = [&](const std::string& url) {
        browser_->call("Page.navigate", {{"url", url}}, tab);
        return browser_->wait_for(tab, "location.href === " + Json(url).dump() +
                                           " && document.readyState === 'complete'");
    };

    ASSERT_TRUE(load(own + "/")) << browser_->log();
    const Json tabs = browser_->evaluate(
        tab, "[...document.querySelectorAll('nav a.tab-link')].map(a => a.getAttribute('href'))");
    ASSERT_TRUE(tabs.is_array() && tabs.size() >= 2) << tabs.dump();

    for (const auto& href : tabs) {
        const std::string path = href.get<std::string>();
        const std::string name = path.substr(path.find("tab=") + 4);
        SCOPED_TRACE(name);
        // With a flash message, so that its alert is checked too.
        const std::string flash = server_config_web::dashboard_flash_outcomes().remember(
            {"Configuration enregistrée.", "warning"},
            server_config_web::FlashOutcomes::Clock::now());
        ASSERT_TRUE(load(own + path + "&flash=" + flash)) << browser_->log();
        EXPECT_EQ(browser_->evaluate(tab, "document.querySelector('.alert-warning').textContent"),
                  "Configuration enregistrée.");

        // The node's own stylesheet, checked against its integrity digest and applied: a card
        // is laid out by Bootstrap's rules, which the page's own block does not set.
        EXPECT_EQ(browser_->evaluate(
                      tab, "[...document.styleSheets].filter(s => s.href === location.origin + " +
                               Json(server_config_web::STYLESHEET_URL).dump() +
                               " && s.cssRules.length > 1000).length"),
                  1);
        EXPECT_EQ(
            browser_->evaluate(tab,
                               "(s => s.display + ' ' + s.flexDirection + ' ' + "
                               "s.wordWrap)(getComputedStyle(document.querySelector('.card')))"),
            "flex column break-word");

        // axe-core, given to the page by the test (the page's policy runs no script of its
        // own), checks each width below.
        browser_->call("Runtime.evaluate", {{"expression", *axe}, {"returnByValue", true}}, tab,
                       std::chrono::seconds(60));
        for (const int width : {1280, 390}) {
            SCOPED_TRACE(width);
            browser_->call("Emulation.setDeviceMetricsOverride",
                           {{"width", width},
                            {"height", 900},
                            {"deviceScaleFactor", 1},
                            {"mobile", width < 500}},
                           tab);
            ASSERT_TRUE(browser_->wait_for(tab, "innerWidth === " + std::to_string(width) +
                                                    " && document.fonts.status === 'loaded'"));
            // Nothing wider than the screen: the journal scrolls inside its own frame.
            EXPECT_EQ(browser_->evaluate(tab, "document.documentElement.scrollWidth <= innerWidth"),
                      true);
            // No serious or critical fault, and the colour contrast of the texts checked.
            const Json report = browser_->evaluate(
                tab,
                "axe.run(document).then(r => ({"
                "  faults: r.violations.filter(v => v.impact === 'serious' || v.impact === "
                "'critical').map(v => ({rule: v.id, impact: v.impact, help: v.help, nodes: "
                "v.nodes.map(n => n.target.join(' ') + ' : ' + n.failureSummary)})),"
                "  contrast_checked: r.passes.filter(p => p.id === 'color-contrast')"
                "    .reduce((count, p) => count + p.nodes.length, 0),"
                "  contrast_unsure: r.incomplete.filter(p => p.id === 'color-contrast')"
                "    .flatMap(p => p.nodes.map(n => n.target.join(' ')))}))",
                true);
            ASSERT_TRUE(report.is_object()) << report.dump();
            EXPECT_TRUE(report["faults"].empty()) << report["faults"].dump(2);
            // The rule did look at the page's texts (the history tab with no data yet has the
            // fewest: about ten).
            EXPECT_GT(report["contrast_checked"].get<int>(), 5);
            if (!report["contrast_unsure"].empty()) {
                // Texts on a gradient or a translucent chip that axe leaves to a person (the
                // screenshots below show them).
                std::cout << name << " " << width
                          << ": contrast left to review: " << report["contrast_unsure"].dump()
                          << std::endl;
            }
            const Json metrics = browser_->call("Page.getLayoutMetrics", Json::object(), tab);
            const double height = metrics["cssContentSize"]["height"].get<double>();
            const Json shot = browser_->call(
                "Page.captureScreenshot",
                {{"format", "png"},
                 {"captureBeyondViewport", true},
                 {"clip",
                  {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}},
                tab, std::chrono::seconds(60));
            const auto png = support::crypto::base64_decode_strict(shot["data"].get<std::string>());
            ASSERT_TRUE(png);
            EXPECT_EQ(png_width(*png), static_cast<unsigned>(width));
            const std::string file_name = name + "-" + std::to_string(width) + ".png";
            std::ofstream(shots_dir / file_name, std::ios::binary) << *png;
            fs::copy_file(shots_dir / file_name, artifacts_dir / file_name,
                          fs::copy_options::overwrite_existing, ignored);
            if (const char* picture = std::getenv("QUARVIX_DASHBOARD_SCREENSHOT");
                picture != nullptr && *picture != '\0' && name == "overview" && width == 1280) {
                write_documentation_picture(*browser_, tab, width, std::min(height, 1400.0),
                                            picture);
            }
        }
        browser_->call("Emulation.clearDeviceMetricsOverride", Json::object(), tab);
    }

    // Nothing went wrong, and the browser asked nothing of any origin but the dashboard's.
    const auto errors = page_errors(browser_->events());
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    int requests = 0;
    for (const auto& event : browser_->events()) {
        if (event.value("method", "") == "Network.requestWillBeSent") {
            const std::string url = event["params"]["request"].value("url", "");
            ++requests;
            EXPECT_EQ(url.rfind(own + "/", 0), 0u) << url;
        }
        EXPECT_NE(event.value("method", ""), "Network.loadingFailed") << event.dump();
    }
    EXPECT_GT(requests, 0);

    // The watches above see what they look for. axe finds the journal's channel badges
    // unreadable in the colours they once had (meant for a dark background)...
    ASSERT_TRUE(load(own + "/?tab=logs")) << browser_->log();
    browser_->call("Runtime.evaluate", {{"expression", *axe}, {"returnByValue", true}}, tab,
                   std::chrono::seconds(60));
    browser_->evaluate(tab,
                       "document.querySelectorAll('.channel-badge').forEach(b => "
                       "{ b.style.background = 'rgba(255,255,255,.08)'; "
                       "b.style.color = '#e2e8f0'; })");
    EXPECT_EQ(browser_->evaluate(tab,
                                 "axe.run(document, {runOnly: ['color-contrast']}).then(r => "
                                 "r.violations.flatMap(v => v.nodes).filter(n => "
                                 "n.target.join(' ').includes('channel-badge')).length === "
                                 "document.querySelectorAll('.channel-badge').length)",
                                 true),
              true);
    // ...a resource of another origin is blocked by the policy and shows as an error...
    const auto seen = page_errors(browser_->events()).size();
    browser_->evaluate(tab,
                       "document.body.appendChild(Object.assign(document.createElement('img'), "
                       "{src: 'https://example.invalid/sonde.png'})), 1");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (page_errors(browser_->events()).size() == seen && Clock::now() < deadline) {
        browser_->evaluate(tab, "1");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto blocked = page_errors(browser_->events());
    ASSERT_GT(blocked.size(), seen);
    EXPECT_NE(blocked.back().find("Content Security Policy"), std::string::npos) << blocked.back();
    // ...and so does an error the page writes to its console.
    browser_->evaluate(tab, "console.error('sonde du test')");
    browser_->evaluate(tab, "1");
    EXPECT_EQ(page_errors(browser_->events()).size(), blocked.size() + 1);
}

}  // namespace
