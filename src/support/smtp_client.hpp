// One e-mail sent over SMTP through libcurl, always over verified TLS: "smtps://" speaks TLS
// from the first byte, "smtp://" must be upgraded by STARTTLS or the mail is not sent. The
// login, when given, travels only inside that TLS session.
//
// Errors are thrown as SmtpError with libcurl's text followed by "(SMTP {url})", the URL
// without its user information; neither the password nor the message text ever appears in
// one. Every wait is bounded: the connection by `connect_timeout`, the whole exchange by
// `total_timeout`.
//
// Thread-safety: each call uses handles of its own; calls may run from several threads.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace support::smtp {

class SmtpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Mail {
    std::string url;  // smtps://host[:port] or smtp://host[:port]
    std::string user;  // empty: no login
    std::string password;
    std::string from;             // envelope sender, local@domain
    std::vector<std::string> to;  // envelope recipients
    std::string message;          // the whole message: headers, blank line, body (CRLF lines)
    http::VerifyTarget verify;
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{30000};
};

void send_mail(const Mail& mail);

// The protocols the linked libcurl speaks ("smtp", "smtps", "https", ...), as it lists them.
std::vector<std::string> curl_protocols();

}  // namespace support::smtp
