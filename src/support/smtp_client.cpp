/*
 * Sends one message over SMTP with a libcurl easy handle and turns failures into exceptions.
 * send_mail makes sure libcurl is set up, builds the recipient list, sets the options and then
 * runs one blocking transfer, during which libcurl pulls the message text through read_message.
 * The handle, list, reader and error buffer are locals of the call, so concurrent sends share just
 * the one-time initialisation result.
 */
#include "support/smtp_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace support::smtp {

namespace {

// The result is kept in a static, so a failed first initialisation makes later calls throw as
// well, without another attempt.
void ensure_curl_initialised() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw SmtpError(
            fmt::format("Initialisation de libcurl impossible: {}", curl_easy_strerror(result)));
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Reader {
    const std::string* text;
    std::size_t offset = 0;
};

// Returning 0 tells libcurl that the message has ended: with 100 bytes of text and room for 64,
// successive calls return 64, 36 and 0.
size_t read_message(char* buffer, size_t size, size_t count, void* user) {
    auto* reader = static_cast<Reader*>(user);
    const std::size_t room = size * count;
    const std::size_t left = reader->text->size() - reader->offset;
    const std::size_t taken = std::min(room, left);
    std::memcpy(buffer, reader->text->data() + reader->offset, taken);
    reader->offset += taken;
    return taken;
}

// An address as the envelope takes it: "<local@domain>".
std::string envelope(const std::string& address) { return "<" + address + ">"; }

}  // namespace

void send_mail(const Mail& mail) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        throw SmtpError("Création d'une requête libcurl impossible");
    }
    CURL* handle = easy.get();
    std::unique_ptr<curl_slist, SlistDeleter> recipients;
    for (const auto& address : mail.to) {
        curl_slist* grown = curl_slist_append(recipients.get(), envelope(address).c_str());
        if (grown == nullptr) {
            throw SmtpError("Mémoire insuffisante pour les destinataires");
        }
        // Once the list has a first node, append returns the same head pointer; releasing before
        // the reset keeps the reset from freeing the list just extended. When append fails, the
        // old list is still owned and gets freed.
        recipients.release();
        recipients.reset(grown);
    }
    const std::string sender = envelope(mail.from);
    Reader reader{&mail.message};
    char error_text[CURL_ERROR_SIZE] = {};

    CURLcode setup = CURLE_OK;
    // Keeps the first failure, so a later option that succeeds cannot hide it.
    const auto check = [&setup](CURLcode result) {
        if (setup == CURLE_OK) {
            setup = result;
        }
    };
    check(curl_easy_setopt(handle, CURLOPT_URL, mail.url.c_str()));
    check(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text));
    // Keeps libcurl from using signals for its timeouts, which would be unsafe when several
    // threads send.
    check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps"));
    // TLS or nothing: an smtp:// server that offers no STARTTLS fails the send.
    check(curl_easy_setopt(handle, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    if (mail.verify.ca_file) {
        const std::string ca_file = mail.verify.ca_file->string();
        // libcurl copies string options, so ca_file may go out of scope right after this block.
        check(curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str()));
        // Clears any default certificate folder, so that the given file alone decides which
        // authorities are accepted.
        check(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
    }
    if (!mail.user.empty()) {
        check(curl_easy_setopt(handle, CURLOPT_USERNAME, mail.user.c_str()));
        check(curl_easy_setopt(handle, CURLOPT_PASSWORD, mail.password.c_str()));
    }
    check(curl_easy_setopt(handle, CURLOPT_MAIL_FROM, sender.c_str()));
    // Unlike strings, the list is not copied: it must live until the transfer is over, as must the
    // reader and error_text.
    check(curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get()));
    check(curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_message));
    check(curl_easy_setopt(handle, CURLOPT_READDATA, &reader));
    check(curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L));
    check(curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                           static_cast<curl_off_t>(mail.message.size())));
    check(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(mail.connect_timeout.count())));
    check(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                           static_cast<long>(mail.total_timeout.count())));
    const std::string where = fmt::format("(SMTP {})", http::url_for_messages(mail.url));
    if (setup != CURLE_OK) {
        throw SmtpError(fmt::format("{} {}", curl_easy_strerror(setup), where));
    }
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        // The buffer holds the more precise text when libcurl wrote one; otherwise the generic
        // text for the code is used.
        const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        throw SmtpError(fmt::format("{} {}", text, where));
    }
}

std::vector<std::string> curl_protocols() {
    std::vector<std::string> names;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The array ends with a null pointer rather than coming with a count.
    for (const char* const* protocol = info->protocols; protocol && *protocol; ++protocol) {
        names.emplace_back(*protocol);
    }
    return names;
}

}  // namespace support::smtp
