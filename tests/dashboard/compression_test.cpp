// Nothing the dashboard sends is compressed, whatever the client says it accepts: the page is
// small and goes over the loopback, and compressing it (Brotli at its highest quality, as the
// HTTP library does when built with it) cost a browser's view 13 times the processor time of a
// plain one and left the node megabytes larger.
#include <gtest/gtest.h>

#include <string>

#include "dashboard_fixture.hpp"

namespace server_config_web {
namespace {

using testing::DashboardFixture;

class Compression : public DashboardFixture {};

TEST_F(Compression, EveryAnswerToABrowserGoesUncompressed) {
    for (const char* accepted : {"gzip, deflate, br", "br", "gzip", "gzip, deflate, br, zstd"}) {
        for (const char* path : {"/", "/historique.csv", "/metrics"}) {
            const auto answer = get(path, {{"Accept-Encoding", accepted}});
            ASSERT_TRUE(answer) << path << ": " << answer.error;
            EXPECT_EQ(answer.status, 200) << path;
            EXPECT_FALSE(answer.has_header("Content-Encoding"))
                << path << " for \"" << accepted << "\": " << answer.header("Content-Encoding");
        }
    }
    const auto page = get("/", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_NE(page.body.find("<title>Serveur de stockage Quarvix</title>"), std::string::npos);
}

}  // namespace
}  // namespace server_config_web
