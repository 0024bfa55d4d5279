/*
 * Builds a complete mail from a notification and hands it to the SMTP client with the server
 * settings copied at construction. email_text writes the headers, a blank line and the Base64
 * body; send dates it with the current time and passes the sender and recipients again as separate
 * fields. Nothing is caught here, so an exception from the SMTP client reaches whoever called
 * send.
 */
#include "notifications/email_channel.hpp"

#include <cstdio>
#include <ctime>

#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/smtp_client.hpp"

namespace tunnel_client {

namespace {

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += item;
    }
    return out;
}

// "Fri, 18 Dec 2026 10:00:00 +0000", in English as the mail format wants it.
std::string mail_date(double now) {
    // Fixed English tables, because strftime would follow the process locale; tm_wday counts from
    // Sunday as 0 and tm_mon from January as 0.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = static_cast<std::time_t>(now);
    // Broken down in UTC to agree with the literal +0000 below. The two platform calls take their
    // arguments in opposite order.
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    // tm_year counts from 1900, so 126 prints as 2026.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64_lines(const std::string& bytes) {
    const std::string encoded = support::crypto::base64_encode(bytes);
    std::string out;
    // 100 encoded characters give one line of 76 and one of 24, since substr stops at the end;
    // empty input gives no line.
    for (std::size_t at = 0; at < encoded.size(); at += 76) {
        out += encoded.substr(at, 76);
        out += "\r\n";
    }
    return out;
}

}  // namespace

std::string email_text(const NotificationMessage& message, const std::string& from,
                       const std::vector<std::string>& to, double now) {
    std::string text;
    text += "Date: " + mail_date(now) + "\r\n";
    text += "From: " + from + "\r\n";
    text += "To: " + joined(to, ", ") + "\r\n";
    text += "Subject: =?UTF-8?B?" + support::crypto::base64_encode(email_subject(message)) +
            "?=\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=UTF-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n";
    // This empty line ends the headers; without it the body would be read as more headers.
    text += "\r\n";
    text += base64_lines(email_body(message));
    return text;
}

EmailChannel::EmailChannel(const NotificationSettings& settings,
                           support::http::VerifyTarget verify)
    : url_(settings.smtp_url),
      user_(settings.smtp_user),
      password_(settings.smtp_password),
      from_(settings.email_from),
      to_(settings.email_to),
      verify_(std::move(verify)) {}

std::string EmailChannel::description() const {
    // Says only that a login is set, not which one.
    return "E-mail à " + joined(to_, ", ") + " par " + support::http::url_for_messages(url_) +
           (user_.empty() ? "" : " (avec identifiant)");
}

void EmailChannel::send(const NotificationMessage& message) const {
    support::smtp::Mail mail;
    mail.url = url_;
    mail.user = user_;
    mail.password = password_;
    mail.from = from_;
    mail.to = to_;
    mail.message = email_text(message, from_, to_, support::unix_now());
    mail.verify = verify_;
    support::smtp::send_mail(mail);
}

}  // namespace tunnel_client
