// The browser opened at start gets the node's environment less every QUARVIX_ variable (the
// server and bootstrap tokens among them), while the node's own environment stays whole.
#include "server_config_web/browser_launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace server_config_web {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

TEST(BrowserEnvironment, EveryQuarvixVariableStaysWithTheNode) {
    const char* environment[] = {
        "PATH=/usr/bin:/bin",
        "QUARVIX_SERVER_TOKEN=jeton-serveur",
        "DISPLAY=:0",
        "QUARVIX_SERVER_BOOTSTRAP_TOKEN=jeton-amorce",
        "quarvix_server_token=jeton-minuscules",
        "Quarvix_Api_Url=https://depot:mdp@api.example",
        "QUARVIX_=vide",
        "QUARVIX=sans-souligne",
        "QUARVIXSERVER=collé",
        "XDG_QUARVIX_SERVER_TOKEN=ailleurs",
        "LANG=fr_FR.UTF-8",
        "=C:=C:\\",
        "",
        nullptr,
    };
    EXPECT_THAT(browser_environment(environment),
                ElementsAre("PATH=/usr/bin:/bin", "DISPLAY=:0", "QUARVIX=sans-souligne",
                            "QUARVIXSERVER=collé", "XDG_QUARVIX_SERVER_TOKEN=ailleurs",
                            "LANG=fr_FR.UTF-8", "=C:=C:\\", ""));
    const char* empty[] = {nullptr};
    EXPECT_THAT(browser_environment(empty), IsEmpty());
    EXPECT_THAT(browser_environment(nullptr), IsEmpty());
}

#if defined(__linux__)
// An environment variable set for one test and put back afterwards.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The real opening path: an "xdg-open" of our own, first on PATH, writes the environment it
// was started with.
TEST(BrowserEnvironment, TheOpenerStartsWithoutTheNodesTokens) {
    char pattern[] = "/tmp/qvix-browser-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path written = dir / "environment";
    const fs::path opener = dir / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nenv > '" << written.string() << ".part'\nmv '"
                          << written.string() << ".part' '" << written.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);

    {
        ScopedVariable path("PATH", dir.string() + ":/usr/bin:/bin");
        ScopedVariable display("DISPLAY", ":99");
        ScopedVariable server_token("QUARVIX_SERVER_TOKEN", "jeton-serveur-5b1e");
        ScopedVariable bootstrap("QUARVIX_SERVER_BOOTSTRAP_TOKEN", "jeton-amorce-9c2d");
        ScopedVariable kept("QVIX_TEST_MARKER", "transmis");

        _open_dashboard("http://127.0.0.1:5040/");

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(written) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The node's own environment is unchanged.
        EXPECT_STREQ(::getenv("QUARVIX_SERVER_TOKEN"), "jeton-serveur-5b1e");
        EXPECT_STREQ(::getenv("QUARVIX_SERVER_BOOTSTRAP_TOKEN"), "jeton-amorce-9c2d");
    }
    ASSERT_TRUE(fs::exists(written)) << "the opener was not started";
    std::stringstream text;
    text << std::ifstream(written).rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("QVIX_TEST_MARKER=transmis"));
    EXPECT_THAT(text.str(), HasSubstr("DISPLAY=:99"));
    EXPECT_THAT(text.str(), Not(HasSubstr("QUARVIX_")));
    EXPECT_THAT(text.str(), Not(HasSubstr("jeton-")));
    fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace server_config_web
