#include "support/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "support/file_sequence_reader.hpp"
#include "support/json_parse.hpp"

namespace support::http {
namespace {

constexpr long kLargeTransferBufferBytes = 1024L * 1024L;

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr long kCaCacheSeconds = 3600;
// Only web protocols, both for the first URL and for any redirect target.
constexpr const char* kAllowedProtocols = "http,https";
// Longest single wait for socket activity; libcurl's own timers may end it sooner.
constexpr std::chrono::milliseconds kLongestPoll{1000};

void ensure_curl_initialised() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw HttpError(
            fmt::format("Initialisation de libcurl impossible: {}", curl_easy_strerror(result)));
    }
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return lower_ascii(c); });
    return result;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_ascii(x) == lower_ascii(y);
           });
}

std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string url_for_messages(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    // The authority follows "scheme://", or "//" at the start of a scheme-relative address.
    std::size_t authority_begin = url.find("://");
    if (authority_begin != std::string_view::npos) {
        authority_begin += 3;
    } else if (url.substr(0, 2) == "//") {
        authority_begin = 2;
    } else {
        return std::string(url);
    }
    const std::size_t authority_end = std::min(url.find('/', authority_begin), url.size());
    const std::size_t at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority_begin) {
        return std::string(url);
    }
    return std::string(url.substr(0, authority_begin)) + std::string(url.substr(at + 1));
}

namespace {

// RFC 9110 token characters, the only ones allowed in a header name.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Rejects what would split the request's header block: a malformed name, or a line break or
// NUL in a value. The value itself (a bearer token, say) never appears in the error.
void check_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
        throw HttpError("Nom d'en-tête HTTP invalide");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw HttpError(fmt::format("Valeur invalide pour l'en-tête HTTP {}", name));
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::string percent_encode(CURL* easy, const std::string& text) {
    std::unique_ptr<char, CurlTextDeleter> encoded(
        curl_easy_escape(easy, text.data(), static_cast<int>(text.size())));
    if (!encoded) {
        throw HttpError("Encodage des paramètres de requête impossible");
    }
    return std::string(encoded.get());
}

std::string url_with_query(CURL* easy, const Request& request) {
    std::string url = request.url;
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : request.query) {
        url += separator;
        url += percent_encode(easy, name);
        url += '=';
        url += percent_encode(easy, value);
        separator = '&';
    }
    return url;
}

// The request's header lines: the client's defaults, each replaced by a caller header of the
// same name (compared without regard to case), then the caller's headers.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const Request& request) {
    std::vector<std::string> lines;
    const auto caller_sets = [&request](std::string_view name) {
        return std::any_of(
            request.headers.begin(), request.headers.end(),
            [name](const auto& entry) { return equals_ignoring_case(entry.first, name); });
    };
    if (request.json_body && !caller_sets("Content-Type")) {
        lines.emplace_back("Content-Type: application/json");
    }
    if (!caller_sets("Expect")) {
        // "Name:" removes libcurl's own header: no "Expect: 100-continue" wait before a body.
        lines.emplace_back("Expect:");
    }
    for (const auto& [name, value] : request.headers) {
        check_header(name, value);
        // "Name;" is how libcurl sends a header with an empty value.
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }

    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const std::string& line : lines) {
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (extended == nullptr) {
            throw HttpError("Préparation des en-têtes HTTP impossible");
        }
        if (!list) {
            list.reset(extended);  // later appends keep the same head
        }
    }
    return list;
}

// What one transfer's callbacks share. All callbacks run on the thread that calls `send`,
// inside `perform`, so no synchronisation is needed.
struct Transfer {
    CURL* easy = nullptr;
    const BodySink* sink = nullptr;
    std::size_t max_body_bytes = 0;
    std::chrono::milliseconds read_timeout{};

    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    // Idle tracking: the last moment bytes moved or a connection became ready.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_downloaded = 0;
    curl_off_t last_uploaded = 0;
    // Requests made so far on a ready connection (one more per redirect followed, and one more
    // when libcurl sends the request again on a fresh connection after a kept one failed).
    long ready_requests = 0;
    // Whether an answer's status line arrived since the connection was last made ready.
    bool answer_started = false;
    // A POST must reach the platform at most once: libcurl's own resend after a kept
    // connection died without a byte of answer is refused for it (the platform may have acted
    // on the first copy).
    bool refuse_silent_resend = false;
    bool resend_refused = false;

    // An exception thrown by the body sink or while reading the upload: it ends the transfer
    // and reaches the caller unchanged.
    std::exception_ptr callback_error;
    files::FileSequenceReader* upload = nullptr;
    bool body_too_large = false;
    bool error_body_truncated = false;
    bool idle_too_long = false;

    void note_activity() { last_activity = Clock::now(); }

    // Connecting is bounded by the connect time-out; the idle limit starts once a connection
    // is ready for the current request (the first one or a redirect's).
    bool connection_ready_for_current_request() const {
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        return ready_requests > redirects;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.note_activity();
    const std::string_view line = trim_blanks(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) or redirect answer came before; start afresh.
        transfer.answer_started = true;
        const std::size_t space = line.find(' ');
        transfer.status = 0;
        if (space != std::string_view::npos) {
            const std::string_view code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), transfer.status);
        }
        transfer.headers.clear();
        transfer.body.clear();
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        transfer.headers[lower_ascii(trim_blanks(line.substr(0, colon)))] =
            std::string(trim_blanks(line.substr(colon + 1)));
    }
    return length;
}

// The file part's content, read as libcurl sends it.
size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    try {
        return transfer.upload->read(buffer, size * count);
    } catch (const std::exception& error) {
        transfer.callback_error = std::make_exception_ptr(HttpError(error.what()));
        return CURL_READFUNC_ABORT;
    }
}

// libcurl rewinds the part before sending it again (a redirect, a connection reused too late).
int on_upload_seek(void* user, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0)
        return CURL_SEEKFUNC_CANTSEEK;
    try {
        transfer.upload->seek(static_cast<std::uint64_t>(offset));
        return CURL_SEEKFUNC_OK;
    } catch (const std::exception&) {
        return CURL_SEEKFUNC_FAIL;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.note_activity();
    const std::string_view piece(data, length);

    if (transfer.sink != nullptr && *transfer.sink && transfer.status < 400) {
        try {
            (*transfer.sink)(piece);
        } catch (...) {
            transfer.callback_error = std::current_exception();
            return 0;  // aborts the transfer
        }
        return length;
    }

    const std::size_t room = transfer.max_body_bytes - transfer.body.size();
    if (length > room) {
        if (transfer.status >= 400) {
            // The status is what matters in an error answer: keep what fits, stop reading.
            transfer.body.append(piece.substr(0, room));
            transfer.error_body_truncated = true;
        } else {
            transfer.body_too_large = true;
        }
        return 0;
    }
    transfer.body.append(piece);
    return length;
}

// The listener of the thread's requests, if one lives (TransferProgressListener).
thread_local const TransferProgressListener* progress_listener = nullptr;

// Called by libcurl whenever it runs the transfer; only records that bytes moved either way,
// and tells the thread's progress listener.
int on_progress(void* user, curl_off_t /*download_total*/, curl_off_t downloaded,
                curl_off_t /*upload_total*/, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (downloaded != transfer.last_downloaded || uploaded != transfer.last_uploaded) {
        transfer.last_downloaded = downloaded;
        transfer.last_uploaded = uploaded;
        transfer.note_activity();
        if (progress_listener != nullptr) {
            progress_listener->progressed();
        }
    }
    return 0;
}

int on_connection_ready(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/,
                        int /*local_port*/) {
    auto& transfer = *static_cast<Transfer*>(user);
    // A connection made ready again with no answer since the last one: libcurl is resending
    // the request because the kept connection it went out on was closed. Harmless for a GET;
    // a POST may already have been acted on, so it fails instead, as on a fresh connection.
    const bool silent_resend = transfer.ready_requests > 0 && !transfer.answer_started;
    if (silent_resend && transfer.refuse_silent_resend) {
        transfer.resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++transfer.ready_requests;
    transfer.answer_started = false;
    transfer.note_activity();
    return CURL_PREREQFUNC_OK;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

}  // namespace

// What the requests of a thread inside a KeptConnection share: a multi handle, whose
// connection cache holds the one kept connection and whose parsed CA file outlives each
// request, and a share handle holding TLS sessions, so that a new connection to the same host
// resumes its session instead of a full handshake. The share is cleaned up last; by then every
// easy handle has left it, each being cleaned up at the end of its send.
struct KeptConnection::Handles {
    // The socket of the connection libcurl opened last and has not closed: the one it keeps,
    // with at most one kept and requests one after the other. Declared first, so that it
    // outlives the multi handle, whose clean-up closes that socket.
    curl_socket_t kept_socket = CURL_SOCKET_BAD;
    std::unique_ptr<CURLSH, ShareDeleter> share;
    std::unique_ptr<CURLM, MultiDeleter> multi;

    // A new multi handle, with room for one idle connection: the thread talks to one host.
    static std::unique_ptr<CURLM, MultiDeleter> new_multi() {
        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (multi) {
            curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 1L);
        }
        return multi;
    }

    // Closes the kept connection, whatever state it is in: after a failed exchange, what the
    // peer will send next on it is unknown.
    void forget_connection() {
        multi = new_multi();
        kept_socket = CURL_SOCKET_BAD;
    }

    // An idle connection has nothing to read: anything there (the peer's TLS close_notify, its
    // FIN, a reset, stray bytes) means the peer closed it or it is not clean, and a request
    // sent on it would be lost. libcurl's own check takes a pending close_notify for life.
    void forget_connection_unless_clean() {
        if (kept_socket == CURL_SOCKET_BAD)
            return;
#ifdef _WIN32
        WSAPOLLFD watched{kept_socket, POLLRDNORM, 0};
        const bool has_input = WSAPoll(&watched, 1, 0) != 0;
#else
        pollfd watched{kept_socket, POLLIN, 0};
        const bool has_input = ::poll(&watched, 1, 0) != 0;
#endif
        if (has_input)
            forget_connection();
    }
};

namespace {

thread_local KeptConnection::Handles* kept_handles = nullptr;

// libcurl calls these for each socket of a connection opened and closed inside a
// KeptConnection (the closing one on the connection's behalf, even after its request ended).
int on_socket_opened(void* user, curl_socket_t socket, curlsocktype /*purpose*/) {
    static_cast<KeptConnection::Handles*>(user)->kept_socket = socket;
    return CURL_SOCKOPT_OK;
}

int on_socket_closing(void* user, curl_socket_t socket) {
    auto& handles = *static_cast<KeptConnection::Handles*>(user);
    if (handles.kept_socket == socket)
        handles.kept_socket = CURL_SOCKET_BAD;
#ifdef _WIN32
    return closesocket(socket);
#else
    return ::close(socket);
#endif
}

// Runs the transfer to its end, as curl_easy_perform would, but never waits for the sockets
// longer than what remains of the idle limit, so that limit holds to the millisecond.
CURLcode perform(CURL* easy, Transfer& transfer) {
    std::unique_ptr<CURLM, MultiDeleter> own_multi;
    CURLM* multi = kept_handles != nullptr ? kept_handles->multi.get() : nullptr;
    if (multi == nullptr) {
        own_multi.reset(curl_multi_init());
        multi = own_multi.get();
    }
    if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) {
        throw HttpError("Démarrage d'une requête libcurl impossible");
    }
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy};

    while (true) {
        int running = 0;
        CURLMcode status = curl_multi_perform(multi, &running);
        if (status == CURLM_OK && running == 0) {
            break;
        }
        auto wait = kLongestPoll;
        if (status == CURLM_OK && transfer.connection_ready_for_current_request()) {
            const auto idle = Clock::now() - transfer.last_activity;
            if (idle >= transfer.read_timeout) {
                transfer.idle_too_long = true;
                return CURLE_OPERATION_TIMEDOUT;
            }
            wait = std::min(
                wait, std::chrono::ceil<std::chrono::milliseconds>(transfer.read_timeout - idle));
        }
        if (status == CURLM_OK) {
            status =
                curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        if (status != CURLM_OK) {
            throw HttpError(
                fmt::format("Échec interne de libcurl: {}", curl_multi_strerror(status)));
        }
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            return message->data.result;
        }
    }
    return CURLE_GOT_NOTHING;  // not reached: a finished transfer always leaves its message
}

void check_request_shape(const Request& request) {
    if (request.method != "GET" && request.method != "POST") {
        throw std::invalid_argument(
            fmt::format("Méthode HTTP non prise en charge: {}", request.method));
    }
    if (request.method == "GET" && (request.json_body || request.file_part)) {
        throw std::invalid_argument("Une requête GET ne porte pas de corps");
    }
    if (request.json_body && request.file_part) {
        throw std::invalid_argument("Une requête porte un corps JSON ou un fichier, pas les deux");
    }
}

}  // namespace

Response send(const Request& request, const BodySink& sink) {
    check_request_shape(request);
    ensure_curl_initialised();

    // Declared before the handle: libcurl uses them until the handle is cleaned up.
    std::string json_text;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<files::FileSequenceReader> upload;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        throw HttpError("Création d'une requête libcurl impossible");
    }
    CURL* handle = easy.get();

    const std::string url = url_with_query(handle, request);
    headers = header_list(request);
    char error_text[CURL_ERROR_SIZE] = {};

    Transfer transfer;
    transfer.easy = handle;
    transfer.sink = &sink;
    transfer.max_body_bytes = request.max_body_bytes;
    transfer.read_timeout = request.read_timeout;

    CURLcode setup = CURLE_OK;
    const auto check = [&setup](CURLcode result) {
        if (setup == CURLE_OK) {
            setup = result;
        }
    };
    check(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
    check(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text));
    check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    if (kept_handles != nullptr && kept_handles->multi) {
        kept_handles->forget_connection_unless_clean();
    }
    const bool keeps_connection = kept_handles != nullptr && kept_handles->multi;
    if (kept_handles != nullptr && kept_handles->share) {
        check(curl_easy_setopt(handle, CURLOPT_SHARE, kept_handles->share.get()));
    }
    if (keeps_connection) {
        check(curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, on_socket_opened));
        check(curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, kept_handles));
        check(curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, on_socket_closing));
        check(curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, kept_handles));
    } else {
        // Outside a KeptConnection each request has a connection of its own, closed at its end,
        // so nothing of it stays with a pooled or short-lived thread.
        check(curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L));
    }
    transfer.refuse_silent_resend = request.method == "POST";
    const char* protocols = request.https_only ? "https" : kAllowedProtocols;
    check(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols));
    check(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols));
    // libcurl drops Authorization (and Cookie) headers when a redirect leads to another host,
    // port or scheme; CURLOPT_UNRESTRICTED_AUTH, which would keep them, stays off.
    check(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects));
    check(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(request.connect_timeout.count())));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    // How long a KeptConnection keeps the parsed CA file: a trust store replaced on disk (a
    // ca-certificates update) takes effect within the hour.
    check(curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds));
    if (request.verify.ca_file) {
        // Only the given CA file is trusted, not the default directory besides it.
        const std::string ca_file = request.verify.ca_file->string();
        check(curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str()));
        check(curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr));
    }
    check(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));

    if (request.json_body) {
        json_text = request.json_body->dump();
        check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(json_text.size())));
        check(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, json_text.c_str()));
    } else if (request.file_part) {
        const FilePart& file = *request.file_part;
        mime.reset(curl_mime_init(handle));
        curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
        if (part == nullptr) {
            throw HttpError("Préparation du formulaire multipart impossible");
        }
        // The files are measured now and read as the body is sent; a resent body starts
        // again from the first byte.
        try {
            upload = std::make_unique<files::FileSequenceReader>(file.paths, file.expected_sha256,
                                                                 file.mismatch_message);
        } catch (const std::filesystem::filesystem_error& error) {
            throw HttpError(
                fmt::format("Fichier illisible pour l'envoi: {}", error.path1().string()));
        }
        transfer.upload = upload.get();
        check(curl_mime_data_cb(part, static_cast<curl_off_t>(upload->size()), on_upload_read,
                                on_upload_seek, nullptr, &transfer));
        check(curl_mime_name(part, file.field_name.c_str()));
        check(curl_mime_filename(part, file.file_name.c_str()));
        check(curl_mime_type(part, file.content_type.c_str()));
        check(curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get()));
        // Large files go out in pieces of up to 1 MiB rather than libcurl's 64 KiB.
        check(curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kLargeTransferBufferBytes));
    } else if (request.method == "POST") {
        check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}));
        check(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, ""));
    }

    check(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header));
    check(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer));
    check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body));
    if (sink) {
        // A streamed body (a blob, a package) reaches the sink in pieces of up to 1 MiB: fewer
        // calls and writes than libcurl's 16 KiB default.
        check(curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kLargeTransferBufferBytes));
    }
    check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer));
    check(curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_connection_ready));
    check(curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer));
    check(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress));
    check(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer));
    check(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L));
    if (setup != CURLE_OK) {
        throw HttpError(fmt::format("Configuration de la requête impossible: {} ({} {})",
                                    curl_easy_strerror(setup), request.method,
                                    url_for_messages(request.url)));
    }

    const CURLcode result = perform(handle, transfer);

    // Only an exchange read to its end leaves the connection fit for the next request; after
    // anything else (a time-out, a cut, an answer abandoned part-way) it is closed.
    if (keeps_connection && (result != CURLE_OK || transfer.callback_error)) {
        kept_handles->forget_connection();
    }
    if (transfer.callback_error) {
        std::rethrow_exception(transfer.callback_error);
    }
    const char* effective_url = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url);
    const std::string final_url = effective_url != nullptr ? effective_url : url;

    const bool complete =
        result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.error_body_truncated);
    if (!complete) {
        std::string detail;
        if (transfer.resend_refused) {
            detail =
                "Connexion fermée par le serveur avant toute réponse; la requête n'est pas "
                "renvoyée";
        } else if (transfer.body_too_large) {
            detail =
                fmt::format("Réponse trop volumineuse: plus de {} octets", request.max_body_bytes);
        } else if (request.https_only && result == CURLE_UNSUPPORTED_PROTOCOL) {
            detail =
                "Adresse refusée: seules les adresses https sont acceptées, redirections "
                "comprises";
        } else if (transfer.idle_too_long) {
            detail = fmt::format("Délai d'attente dépassé: aucune donnée reçue depuis {} ms",
                                 request.read_timeout.count());
        } else if (error_text[0] != '\0') {
            detail = std::string(trim_blanks(error_text));
        } else {
            detail = curl_easy_strerror(result);
        }
        throw HttpError(
            fmt::format("{} ({} {})", detail, request.method, url_for_messages(final_url)));
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    Response response;
    response.status = static_cast<int>(status);
    response.effective_url = final_url;
    response.headers = std::move(transfer.headers);
    response.body = std::move(transfer.body);
    return response;
}

KeptConnection::KeptConnection() {
    if (kept_handles != nullptr) {
        return;  // an outer one already serves this thread
    }
    try {
        ensure_curl_initialised();
    } catch (const HttpError&) {
        return;  // requests will fail with the same error, each with handles of its own
    }
    auto handles = std::make_unique<Handles>();
    handles->multi = Handles::new_multi();
    if (!handles->multi) {
        return;
    }
    handles->share.reset(curl_share_init());
    if (handles->share && curl_share_setopt(handles->share.get(), CURLSHOPT_SHARE,
                                            CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        handles->share.reset();
    }
    owned_ = std::move(handles);
    kept_handles = owned_.get();
}

KeptConnection::~KeptConnection() {
    if (owned_) {
        kept_handles = nullptr;
    }
}

TransferProgressListener::TransferProgressListener(std::function<void()> on_progress)
    : on_progress_(std::move(on_progress)), outer_(progress_listener) {
    progress_listener = this;
}

TransferProgressListener::~TransferProgressListener() {
    progress_listener = outer_;
}

void TransferProgressListener::progressed() const {
    if (!on_progress_) {
        return;
    }
    try {
        on_progress_();
    } catch (...) {
        // Telling of progress must never break the transfer it reports on.
    }
}

Json Response::json() const {
    // Deeper nesting than any platform answer needs is refused while parsing: copying or
    // printing a deeply nested value recurses and could exhaust the stack. So is a body of more
    // values than any answer holds, whose tree would take hundreds of MiB. The parse takes time
    // linear in the body's size, whatever its shape.
    constexpr JsonLimits kAnswerLimits{kMaxJsonDepth, 1'000'000};
    try {
        return parse_json(body, kAnswerLimits);
    } catch (const JsonParseError& error) {
        switch (error.fault()) {
            case JsonParseError::Fault::too_deep:
                throw std::runtime_error("Réponse JSON invalide: imbrication trop profonde.");
            case JsonParseError::Fault::too_many_values:
                throw std::runtime_error("Réponse JSON invalide: trop de valeurs.");
            case JsonParseError::Fault::syntax:
                break;
        }
        // The parser's own text quotes the input near the fault, which may hold a secret: only
        // the position is kept.
        throw std::runtime_error(fmt::format("Réponse JSON invalide (octet {}).", error.byte()));
    }
}

void raise_for_status(const Response& response, std::string_view method) {
    if (response.is_error_status()) {
        throw HttpStatusError(response.status,
                              fmt::format("Erreur HTTP {} pour {} {}", response.status, method,
                                          url_for_messages(response.effective_url)));
    }
}

}  // namespace support::http
