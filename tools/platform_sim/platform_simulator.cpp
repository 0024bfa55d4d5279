#include "platform_simulator.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "certificate_authority.hpp"
#include "request_cut.hpp"

namespace platform_sim {
namespace {

namespace fs = std::filesystem;

// Bodies of blobs and packages can be large: the simulator accepts up to 2 GiB in one request
// (a 1 GiB blob with its multipart framing fits).
constexpr std::size_t kMaxPayloadBytes = std::size_t{2} << 30;
// Longest wait for the next piece of a request or for the client to take the next piece of an
// answer. Bounds each wait, not the whole transfer, so large bodies are not cut short.
constexpr std::chrono::seconds kSocketWaitTimeout{30};
// Scripted delays hold a worker each; enough workers that a few stalls do not starve the rest.
constexpr std::size_t kWorkerThreads = 16;
// Bodies streamed from a file or cut short are written in pieces of this size.
constexpr std::size_t kBodyPieceBytes = 64 * 1024;
// How long `start` waits for the accepting thread to run.
constexpr std::chrono::seconds kStartTimeout{10};

// Headers that the HTTP library adds to a request by itself; they never came from the client.
const std::set<std::string> kLibraryAddedHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                    "LOCAL_PORT"};

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OctetStringDeleter {
    void operator()(ASN1_OCTET_STRING* value) const { ASN1_OCTET_STRING_free(value); }
};

BIO* pem_reader(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        throw std::runtime_error("platform simulator: cannot buffer PEM text");
    }
    return bio;
}

std::unique_ptr<X509, X509Deleter> certificate_from_pem(const std::string& pem) {
    std::unique_ptr<BIO, BioDeleter> bio(pem_reader(pem));
    std::unique_ptr<X509, X509Deleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        throw std::runtime_error("platform simulator: cannot read the server certificate");
    }
    return cert;
}

std::unique_ptr<EVP_PKEY, PkeyDeleter> private_key_from_pem(const std::string& pem) {
    std::unique_ptr<BIO, BioDeleter> bio(pem_reader(pem));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("platform simulator: cannot read the server key");
    }
    return key;
}

bool is_ip_address(const std::string& host) {
    std::unique_ptr<ASN1_OCTET_STRING, OctetStringDeleter> address(a2i_IPADDRESS(host.c_str()));
    return address != nullptr;
}

// A new folder under the system temporary directory, named with a random part.
fs::path create_private_work_dir() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> hex_digit(0, 15);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "quarvix-platform-sim-";
        for (int i = 0; i < 12; ++i) {
            name += "0123456789abcdef"[hex_digit(random)];
        }
        fs::path candidate = fs::temp_directory_path() / name;
        if (fs::create_directory(candidate)) {
            return candidate;
        }
    }
    throw std::runtime_error("platform simulator: cannot create a work folder");
}

std::string bearer_token_of(const std::string& authorization) {
    static constexpr std::string_view kScheme = "bearer ";
    if (authorization.size() < kScheme.size()) {
        return {};
    }
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
            return {};
        }
    }
    const std::size_t start = authorization.find_first_not_of(' ', kScheme.size());
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t end = authorization.find_last_not_of(" \t");
    return authorization.substr(start, end - start + 1);
}

RecordedRequest record_of(const httplib::Request& request) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    // Taken from the request target rather than the library's parameters, which also hold
    // the fields of a form-encoded body.
    const std::size_t question_mark = request.target.find('?');
    if (question_mark != std::string::npos) {
        httplib::Params query;
        httplib::detail::parse_query_text(request.target.substr(question_mark + 1), query);
        record.query.insert(query.begin(), query.end());
    }
    for (const auto& [name, value] : request.headers) {
        if (kLibraryAddedHeaders.count(name) == 0) {
            record.headers.emplace(name, value);
        }
    }
    record.body = request.body;
    for (const auto& [name, file] : request.files) {
        record.parts.push_back(
            RecordedPart{file.name, file.filename, file.content_type, file.content});
    }
    record.bearer_token = bearer_token_of(request.get_header_value("Authorization"));
    record.host = request.get_header_value("Host");
    return record;
}

bool is_platform_api_path(const std::string& path) {
    return path == "/api/servers" || path.rfind("/api/servers/", 0) == 0;
}

SimAnswer json_error(int status, const std::string& code, const std::string& message) {
    SimAnswer answer;
    answer.status = status;
    answer.body = "{\"error\":\"" + code + "\",\"message\":\"" + message + "\"}";
    return answer;
}

SimAnswer refused_token_answer() {
    return json_error(401, "jeton_refuse", "Jeton d'authentification refusé.");
}

// Streams `total` bytes from `read_piece` (offset, length, destination) but stops after
// `sendable` of them; returning false then makes the library close the connection although
// the announced Content-Length was not reached.
template <typename ReadPiece>
httplib::ContentProvider limited_provider(std::size_t total, std::size_t sendable,
                                          ReadPiece read_piece) {
    return [total, sendable, read_piece](std::size_t offset, std::size_t length,
                                         httplib::DataSink& sink) mutable {
        if (offset >= sendable) {
            return offset >= total;
        }
        const std::size_t piece = std::min({length, sendable - offset, kBodyPieceBytes});
        std::string buffer(piece, '\0');
        if (!read_piece(offset, piece, buffer.data())) {
            return false;
        }
        return sink.write(buffer.data(), piece);
    };
}

void write_json_error(httplib::Response& response, const SimAnswer& answer) {
    response.status = answer.status;
    response.set_content(answer.body, answer.content_type);
}

void write_answer(const SimAnswer& answer, httplib::Response& response) {
    const bool from_file = !answer.body_file.empty();
    std::shared_ptr<std::ifstream> file;
    std::size_t total = answer.body.size();
    if (from_file) {
        file = std::make_shared<std::ifstream>(answer.body_file, std::ios::binary);
        std::error_code size_error;
        const auto file_size = fs::file_size(answer.body_file, size_error);
        if (!*file || size_error) {
            write_json_error(response,
                             json_error(500, "fichier_illisible", "Fichier de réponse illisible."));
            return;
        }
        total = static_cast<std::size_t>(file_size);
    }

    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) {
        response.set_header(name, value);
    }
    const std::string content_type =
        answer.content_type.empty() ? "application/octet-stream" : answer.content_type;

    if (!from_file && !answer.drop_after_bytes) {
        response.set_content(answer.body, content_type);
        return;
    }
    const std::size_t sendable = std::min(total, answer.drop_after_bytes.value_or(total));
    if (from_file) {
        response.set_content_provider(
            total, content_type,
            limited_provider(total, sendable,
                             [file](std::size_t offset, std::size_t length, char* destination) {
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 file->read(destination, static_cast<std::streamsize>(length));
                                 return static_cast<std::size_t>(file->gcount()) == length;
                             }));
    } else {
        auto body = std::make_shared<const std::string>(answer.body);
        response.set_content_provider(
            total, content_type,
            limited_provider(total, sendable,
                             [body](std::size_t offset, std::size_t length, char* destination) {
                                 std::copy_n(body->data() + offset, length, destination);
                                 return true;
                             }));
    }
}

using EndpointKey = std::pair<std::string, std::string>;  // method, path

// "Sun, 06 Nov 1994 08:49:37 GMT": the preferred form of an HTTP date.
std::string http_date(std::time_t moment) {
    std::tm utc{};
    gmtime_r(&moment, &utc);
    // Written by hand: strftime's day and month names follow the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                     kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace

struct PlatformSimulator::Impl {
    explicit Impl(Options opts)
        : options(std::move(opts)),
          model_bootstrap_token(model_options(options).bootstrap_token),
          model(model_options(options)) {}

    static PlatformModelOptions model_options(const Options& options) {
        PlatformModelOptions result = options.model;
        if (!options.bootstrap_token.empty()) {
            result.bootstrap_token = options.bootstrap_token;
        }
        return result;
    }

    Options options;
    std::string model_bootstrap_token;
    PlatformModel model;

    // Recorded requests, token overrides and scripts.
    mutable std::mutex mutex;
    mutable std::condition_variable recorded_changed;
    std::deque<RecordedRequest> recorded;
    std::set<std::string> accepted_tokens;
    std::set<std::string> refused_tokens;
    std::map<EndpointKey, std::deque<SimAnswer>> one_shot_answers;
    std::map<EndpointKey, SimAnswer> standing_answers;

    // How far the platform's clock (its answers' Date header) is ahead of the machine's.
    std::atomic<long long> clock_offset_seconds{0};

    // Set by `stop` so that scripted delays end at once.
    std::mutex stop_mutex;
    std::condition_variable stop_requested;
    bool stopping = false;

    bool started = false;
    bool owns_work_dir = false;
    fs::path work_dir;
    std::string ca_pem;
    int port = 0;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread accept_thread;

    void record(RecordedRequest request) {
        {
            std::lock_guard lock(mutex);
            recorded.push_back(std::move(request));
            if (options.max_recorded_requests != 0 &&
                recorded.size() > options.max_recorded_requests) {
                recorded.pop_front();
            }
        }
        recorded_changed.notify_all();
    }

    // Takes the oldest one-shot answer of a queue (the caller holds `mutex`).
    SimAnswer take_one_shot(std::map<EndpointKey, std::deque<SimAnswer>>::iterator queued) {
        SimAnswer answer = std::move(queued->second.front());
        queued->second.pop_front();
        if (queued->second.empty()) {
            one_shot_answers.erase(queued);
        }
        return answer;
    }

    std::optional<SimAnswer> scripted_answer(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        const EndpointKey key{request.method, request.path};
        if (auto queued = one_shot_answers.find(key); queued != one_shot_answers.end()) {
            return take_one_shot(queued);
        }
        if (auto standing = standing_answers.find(key); standing != standing_answers.end()) {
            return standing->second;
        }
        return std::nullopt;
    }

    // The cut asked for by the scripted answer due for this endpoint, if that answer is one; a
    // one-shot cut is used up like any one-shot answer, any other answer stays queued.
    std::optional<std::size_t> scripted_request_cut(const std::string& method,
                                                    const std::string& path) {
        std::lock_guard lock(mutex);
        const EndpointKey key{method, path};
        if (auto queued = one_shot_answers.find(key); queued != one_shot_answers.end()) {
            if (!queued->second.front().reset_after_request_bytes) {
                return std::nullopt;
            }
            return take_one_shot(queued).reset_after_request_bytes;
        }
        if (auto standing = standing_answers.find(key); standing != standing_answers.end()) {
            return standing->second.reset_after_request_bytes;
        }
        return std::nullopt;
    }

    // Runs before the library reads the body. Returns false when no cut is scripted; else the
    // request is recorded with the part of its body taken, and its connection is reset.
    bool cut_request_short(const httplib::Request& http_request) {
        const std::optional<std::size_t> cut =
            scripted_request_cut(http_request.method, http_request.path);
        if (!cut) {
            return false;
        }
        RecordedRequest request = record_of(http_request);
        request.body = read_request_body_prefix(http_request, *cut, kSocketWaitTimeout);
        record(std::move(request));
        reset_request_connection(http_request);
        return true;
    }

    enum class TokenVerdict { refused, accepted_by_model, accepted_by_override };

    TokenVerdict token_verdict(const std::string& token) {
        if (token.empty()) {
            return TokenVerdict::refused;
        }
        {
            std::lock_guard lock(mutex);
            if (refused_tokens.count(token) != 0) {
                return TokenVerdict::refused;
            }
            if (accepted_tokens.count(token) != 0) {
                return TokenVerdict::accepted_by_override;
            }
        }
        return model.accepts_token(token) ? TokenVerdict::accepted_by_model : TokenVerdict::refused;
    }

    SimAnswer model_answer(const RecordedRequest& request) {
        try {
            return model.handle(request);
        } catch (const std::exception&) {
            // The exception text is not sent: it may quote a request value.
            return json_error(500, "erreur_interne", "Erreur interne du simulateur.");
        }
    }

    SimAnswer answer_for(const RecordedRequest& request) {
        if (auto scripted = scripted_answer(request)) {
            return std::move(*scripted);
        }
        if (!is_platform_api_path(request.path)) {
            return model_answer(request);
        }
        switch (token_verdict(request.bearer_token)) {
            case TokenVerdict::refused:
                return refused_token_answer();
            case TokenVerdict::accepted_by_model:
                return model_answer(request);
            case TokenVerdict::accepted_by_override: {
                // The model checks tokens again and knows nothing of the overrides: it is shown
                // the bootstrap token instead, so the request is handled as one from a node the
                // platform has not provisioned (told apart by its MAC address).
                RecordedRequest as_bootstrap = request;
                as_bootstrap.bearer_token = model_bootstrap_token;
                return model_answer(as_bootstrap);
            }
        }
        return refused_token_answer();
    }

    // Waits for `delay`, or less when the simulator stops. Returns false when it stopped.
    bool wait_unless_stopping(std::chrono::milliseconds delay) {
        std::unique_lock lock(stop_mutex);
        return !stop_requested.wait_for(lock, delay, [this] { return stopping; });
    }

    void serve(const httplib::Request& http_request, httplib::Response& http_response) {
        RecordedRequest request = record_of(http_request);
        record(request);
        const SimAnswer answer = answer_for(request);
        if (answer.delay.count() > 0 && !wait_unless_stopping(answer.delay)) {
            write_json_error(http_response, json_error(503, "arret", "Le simulateur s'arrête."));
            return;
        }
        write_answer(answer, http_response);
    }

    void prepare_work_dir() {
        if (options.work_dir.empty()) {
            work_dir = create_private_work_dir();
            owns_work_dir = true;
        } else {
            work_dir = options.work_dir;
            fs::create_directories(work_dir);
        }
    }

    void write_ca_file() const {
        std::ofstream out(work_dir / "ca.pem", std::ios::binary | std::ios::trunc);
        out << ca_pem;
        out.close();
        if (!out) {
            throw std::runtime_error("platform simulator: cannot write " +
                                     (work_dir / "ca.pem").string());
        }
    }

    void configure_server() {
        server->set_payload_max_length(kMaxPayloadBytes);
        server->set_read_timeout(kSocketWaitTimeout);
        server->set_write_timeout(kSocketWaitTimeout);
        server->set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_timeout.count()));
        if (options.keep_alive_max_requests != 0)
            server->set_keep_alive_max_count(options.keep_alive_max_requests);
        server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
        // Scripted cuts act before the library reads a request's body.
        server->set_pre_routing_handler([this](const httplib::Request& request,
                                               httplib::Response& response) {
            if (!cut_request_short(request)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            // Written to a connection that is gone, so its write fails and ends it.
            write_json_error(response, json_error(500, "connexion_coupee", "Connexion coupée."));
            return httplib::Server::HandlerResponse::Handled;
        });
        // Every answer carries the platform's date, as a real web server's does, on a clock
        // that a test may set apart from the machine's (set_clock_offset).
        server->set_post_routing_handler(
            [this](const httplib::Request&, httplib::Response& response) {
                if (!response.has_header("Date")) {
                    response.set_header(
                        "Date", http_date(std::time(nullptr) + clock_offset_seconds.load()));
                }
            });
        // Every path of every method is routed here; the model answers 404 for unknown ones.
        const httplib::Server::Handler handler = [this](const httplib::Request& request,
                                                        httplib::Response& response) {
            serve(request, response);
        };
        const std::string every_path = ".*";
        server->Get(every_path, handler);
        server->Post(every_path, handler);
        server->Put(every_path, handler);
        server->Patch(every_path, handler);
        server->Delete(every_path, handler);
        server->Options(every_path, handler);
    }

    void bind() {
        if (options.port == 0) {
            port = server->bind_to_any_port(options.host);
        } else {
            port = server->bind_to_port(options.host, options.port) ? options.port : -1;
        }
        if (port <= 0) {
            throw std::runtime_error("platform simulator: cannot listen on " + options.host + ":" +
                                     std::to_string(options.port));
        }
    }

    void start() {
        if (started) {
            throw std::logic_error("platform simulator: start called twice");
        }
        started = true;
        prepare_work_dir();

        std::vector<std::string> dns_names{"localhost"};
        dns_names.insert(dns_names.end(), options.certificate_host_names.begin(),
                         options.certificate_host_names.end());
        std::vector<std::string> ip_addresses{"127.0.0.1"};
        if (options.host != "localhost" && options.host != "127.0.0.1") {
            (is_ip_address(options.host) ? ip_addresses : dns_names).push_back(options.host);
        }
        const CertificateBundle bundle = generate_certificates(dns_names, ip_addresses);
        ca_pem = bundle.ca_pem;
        write_ca_file();

        // The server's TLS context takes its own references to the certificate and key.
        const auto cert = certificate_from_pem(bundle.server_cert_pem);
        const auto key = private_key_from_pem(bundle.server_key_pem);
        server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
        if (!server->is_valid()) {
            throw std::runtime_error("platform simulator: cannot set up the TLS context");
        }
        configure_server();
        bind();

        accept_thread = std::thread([this] { server->listen_after_bind(); });
        // `stop` only takes effect once the accept loop runs, so wait for it (bounded).
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (!server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("platform simulator: the server did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void stop() {
        {
            std::lock_guard lock(stop_mutex);
            stopping = true;
        }
        stop_requested.notify_all();
        if (server) {
            server->stop();
        }
        if (accept_thread.joinable()) {
            accept_thread.join();
        }
    }
};

PlatformSimulator::PlatformSimulator(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PlatformSimulator::~PlatformSimulator() {
    impl_->stop();
    if (impl_->owns_work_dir) {
        std::error_code ignored;
        fs::remove_all(impl_->work_dir, ignored);
    }
}

void PlatformSimulator::start() {
    impl_->start();
}

void PlatformSimulator::stop() {
    impl_->stop();
}

int PlatformSimulator::port() const {
    return impl_->port;
}

std::string PlatformSimulator::base_url() const {
    return "https://" + impl_->options.host + ":" + std::to_string(impl_->port);
}

std::filesystem::path PlatformSimulator::ca_file() const {
    return impl_->work_dir / "ca.pem";
}

std::string PlatformSimulator::ca_pem() const {
    return impl_->ca_pem;
}

PlatformModel& PlatformSimulator::model() {
    return impl_->model;
}

std::vector<RecordedRequest> PlatformSimulator::requests() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->recorded.begin(), impl_->recorded.end()};
}

std::vector<RecordedRequest> PlatformSimulator::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> result;
    std::copy_if(impl_->recorded.begin(), impl_->recorded.end(), std::back_inserter(result),
                 [&path](const RecordedRequest& request) { return request.path == path; });
    return result;
}

void PlatformSimulator::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

bool PlatformSimulator::wait_for_requests(const std::string& path, std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->recorded_changed.wait_for(lock, timeout, [&] {
        const auto arrived =
            std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                          [&path](const RecordedRequest& request) { return request.path == path; });
        return static_cast<std::size_t>(arrived) >= count;
    });
}

void PlatformSimulator::accept_token(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->accepted_tokens.insert(token);
}

void PlatformSimulator::refuse_token(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->refused_tokens.insert(token);
}

void PlatformSimulator::clear_token_overrides() {
    std::lock_guard lock(impl_->mutex);
    impl_->accepted_tokens.clear();
    impl_->refused_tokens.clear();
}

void PlatformSimulator::script(const std::string& method, const std::string& path,
                               SimAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->one_shot_answers[{method, path}].push_back(std::move(answer));
}

void PlatformSimulator::script_always(const std::string& method, const std::string& path,
                                      SimAnswer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->standing_answers[{method, path}] = std::move(answer);
}

void PlatformSimulator::set_clock_offset(std::chrono::seconds offset) {
    impl_->clock_offset_seconds.store(offset.count());
}

void PlatformSimulator::clear_scripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->one_shot_answers.clear();
    impl_->standing_answers.clear();
}

}  // namespace platform_sim
