// The libcurl each build links (scripts/build-curl, build-linux-deps, build-windows-deps)
// speaks what the node needs: HTTPS for the platform and webhooks, SMTP with and without
// implicit TLS for the owner's e-mail notifications.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/smtp_client.hpp"

TEST(LinkedLibcurl, SpeaksHttpsSmtpAndSmtps) {
    const auto protocols = support::smtp::curl_protocols();
    for (const char* wanted : {"https", "smtp", "smtps"}) {
        EXPECT_NE(std::find(protocols.begin(), protocols.end(), wanted), protocols.end()) << wanted;
    }
}
