// Store and return of a large blob (1 GiB by default) by the node, each against a reference
// that shows the node's own cost rather than the other end's:
//   store:  the node's store task (download over loopback TLS, digests, segments written and
//           flushed to stable storage) vs writing and flushing the same number of bytes to the
//           same disk, in the same run: the disk's own rate with the same durability.
//   return: the node's return task (segments verified, then uploaded as multipart over
//           loopback TLS) vs `curl -F` of the same blob to the same receiving end.
// The other end is a fast end of this program's own: a TLS server on loopback that serves the
// blob from a file and takes uploads without parsing them beyond the one part's bounds, so it
// takes bytes faster than the node sends them. How fast it serves is printed too (`curl -o
// /dev/null`), to show that the source does not bound the store.
//
// The node runs as a child process of its own (this program started again with --node-side),
// so its peak resident memory is its own. The returned bytes are checked against the blob's
// digest by the fast end.
//
// Usage: blob_transfer_bench [size in MiB, default 1024] [work folder, default under
// build-bench/]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "certificate_authority.hpp"
#include "node_state/journal.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using support::Json;

constexpr const char* kBootstrapToken = "bench-bootstrap-token";
constexpr const char* kNodeMac = "AA:BB:CC:DD:EE:42";
constexpr const char* kBlobId = "bench-blob-0001";
constexpr std::size_t kPiece = 1 << 20;

std::string vault_key_b64() {
    return support::crypto::base64_encode(std::string(32, '\x42'));
}

Json node_snapshot() {
    return Json{{"nom", "noeud-bench"}, {"zone_stockage", "france"}, {"adresse_mac", kNodeMac}};
}

// --- The fast end -------------------------------------------------------------------------------

// What the fast end saw of the last upload: the bytes of its one part and their digest.
struct Upload {
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Buffered reads from one TLS connection.
class TlsReader {
  public:
    explicit TlsReader(SSL* ssl) : ssl_(ssl), buffer_(kPiece) {}

    // The next line without its CRLF; nullopt when the connection ends first.
    std::optional<std::string> line() {
        for (;;) {
            const char* begin = buffer_.data() + start_;
            const char* found = static_cast<const char*>(
                end_ - start_ >= 2 ? memmem(begin, end_ - start_, "\r\n", 2) : nullptr);
            if (found != nullptr) {
                std::string text(begin, found);
                start_ += text.size() + 2;
                return text;
            }
            if (!fill())
                return std::nullopt;
        }
    }

    // Hands the next `count` bytes to `take` in pieces; false when the connection ends first.
    template <typename Take>
    bool pass(std::uint64_t count, Take&& take) {
        while (count > 0) {
            if (start_ == end_ && !fill())
                return false;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(count, static_cast<std::uint64_t>(end_ - start_)));
            take(buffer_.data() + start_, n);
            start_ += n;
            count -= n;
        }
        return true;
    }

  private:
    bool fill() {
        if (start_ == end_) {
            start_ = end_ = 0;
        } else if (end_ == buffer_.size()) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        const int got =
            SSL_read(ssl_, buffer_.data() + end_, static_cast<int>(buffer_.size() - end_));
        if (got <= 0)
            return false;
        end_ += static_cast<std::size_t>(got);
        return true;
    }

    SSL* ssl_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// The content of a multipart body's single part, hashed as it streams by: the part's headers
// are skipped and the closing delimiter held back until the body ends.
class PartHasher {
  public:
    explicit PartHasher(const std::string& boundary) : closing_("\r\n--" + boundary + "--\r\n") {}

    void take(const char* data, std::size_t size) {
        if (!in_content_) {
            head_.append(data, size);
            const std::size_t end = head_.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            in_content_ = true;
            const std::string rest = head_.substr(end + 4);
            head_.clear();
            hold(rest.data(), rest.size());
            return;
        }
        hold(data, size);
    }

    // The part, once the body has ended; nullopt when it did not end with the delimiter.
    std::optional<Upload> finish() {
        if (!in_content_ || tail_.size() < closing_.size() ||
            tail_.compare(tail_.size() - closing_.size(), closing_.size(), closing_) != 0)
            return std::nullopt;
        const std::size_t content = tail_.size() - closing_.size();
        hasher_.update(tail_.data(), content);
        bytes_ += content;
        return Upload{bytes_, hasher_.finish_hex()};
    }

  private:
    // Hashes all but the last bytes that could still be the closing delimiter.
    void hold(const char* data, std::size_t size) {
        tail_.append(data, size);
        if (tail_.size() > closing_.size() + kPiece) {
            const std::size_t ready = tail_.size() - closing_.size();
            hasher_.update(tail_.data(), ready);
            bytes_ += ready;
            tail_.erase(0, ready);
        }
    }

    std::string closing_;
    std::string head_;
    std::string tail_;
    bool in_content_ = false;
    std::uint64_t bytes_ = 0;
    support::crypto::Sha256Hasher hasher_;
};

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        const int sent =
            SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, kPiece)));
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// A TLS server on 127.0.0.1 with a CA of its own, one connection at a time, one request per
// connection: a GET is answered with the blob file, a POST's body is read and dropped (a
// multipart one has its part hashed) and answered with a small JSON object.
class FastEnd {
  public:
    FastEnd(fs::path blob, const fs::path& ca_file) : blob_(std::move(blob)) {
        const platform_sim::CertificateBundle bundle =
            platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
        std::ofstream(ca_file) << bundle.ca_pem;
        context_ = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio = BIO_new_mem_buf(bundle.server_cert_pem.data(),
                                        static_cast<int>(bundle.server_cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        BIO* key_bio = BIO_new_mem_buf(bundle.server_key_pem.data(),
                                       static_cast<int>(bundle.server_key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(context_, cert) != 1 ||
            SSL_CTX_use_PrivateKey(context_, key) != 1)
            throw std::runtime_error("fast end: cannot set up TLS");
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("fast end: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~FastEnd() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // The last upload's part, and forgets it.
    std::optional<Upload> take_upload() {
        std::lock_guard lock(mutex_);
        std::optional<Upload> upload = std::move(upload_);
        upload_.reset();
        return upload;
    }

  private:
    void serve() {
        while (!stopping_) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, connection);
            if (SSL_accept(ssl) == 1)
                handle(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(connection);
        }
    }

    void handle(SSL* ssl) {
        TlsReader reader(ssl);
        const std::optional<std::string> request_line = reader.line();
        if (!request_line)
            return;
        std::uint64_t content_length = 0;
        bool chunked = false, expect_continue = false;
        std::string boundary;
        for (std::optional<std::string> header; (header = reader.line()) && !header->empty();) {
            const std::size_t colon = header->find(':');
            if (colon == std::string::npos)
                continue;
            const std::string name = lower(header->substr(0, colon));
            std::string value = header->substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length")
                content_length = std::stoull(value);
            else if (name == "transfer-encoding")
                chunked = lower(value).find("chunked") != std::string::npos;
            else if (name == "expect")
                expect_continue = lower(value) == "100-continue";
            else if (name == "content-type" && value.find("boundary=") != std::string::npos)
                boundary = value.substr(value.find("boundary=") + 9);
        }
        if (request_line->rfind("GET ", 0) == 0) {
            send_file(ssl);
            return;
        }
        if (expect_continue)
            write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        std::optional<PartHasher> part;
        if (!boundary.empty())
            part.emplace(boundary);
        const auto take = [&part](const char* data, std::size_t size) {
            if (part)
                part->take(data, size);
        };
        if (chunked) {
            for (;;) {
                const std::optional<std::string> size_line = reader.line();
                if (!size_line)
                    return;
                const std::uint64_t size = std::stoull(*size_line, nullptr, 16);
                if (size == 0) {
                    while (const std::optional<std::string> trailer = reader.line())
                        if (trailer->empty())
                            break;
                    break;
                }
                if (!reader.pass(size, take) || !reader.line())
                    return;
            }
        } else if (!reader.pass(content_length, take)) {
            return;
        }
        if (part) {
            std::lock_guard lock(mutex_);
            upload_ = part->finish();
        }
        const std::string body = R"({"ok":true})";
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        write_all(ssl, answer.data(), answer.size());
    }

    void send_file(SSL* ssl) {
        const std::uint64_t size = fs::file_size(blob_);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        if (!write_all(ssl, head.data(), head.size()))
            return;
        const int fd = ::open(blob_.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(kPiece);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0 || !write_all(ssl, buffer.data(), static_cast<std::size_t>(got)))
                break;
        }
        ::close(fd);
    }

    fs::path blob_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::optional<Upload> upload_;
};

// --- The node's side: one task, in a process of its own --------------------------------------

int run_node_side(const std::string& action, const fs::path& work_dir, const std::string& base_url,
                  const std::string& digest) {
    ::setenv("QUARVIX_API_CA_BUNDLE", (work_dir / "ca.pem").c_str(), 1);
    ::setenv("TMPDIR", (work_dir / "tmp").c_str(), 1);
    tunnel_client::Settings values;
    values.DEFAULT_API_BASE_URL = base_url;
    values.DEFAULT_BOOTSTRAP_SERVER_TOKEN = kBootstrapToken;
    tunnel_client::install_settings(values);
    tunnel_client::initialise_state_stores(values, work_dir / "install");
    tunnel_client::save_node_config({{"storage_directory", (work_dir / "stockage").string()}});

    tunnel_client::TunnelClient::Options options;
    options.request_timeout = std::chrono::seconds(60);
    tunnel_client::TunnelClient client(options);
    client.vault_key_b64.set(vault_key_b64());
    const Json config = tunnel_client::load_node_config();
    int status = 0;
    try {
        if (action == "store") {
            client._store_blob(config, node_snapshot(),
                               Json{{"id", 1},
                                    {"type_operation", "stocker_blob"},
                                    {"identifiant_blob", kBlobId},
                                    {"payload", {{"checksum_blob_sha256", digest}}}});
        } else {
            client._return_blob(config, node_snapshot(),
                                Json{{"id", 2},
                                     {"type_operation", "recuperer_blob"},
                                     {"identifiant_blob", kBlobId}});
        }
    } catch (const std::exception& error) {
        std::cerr << "node " << action << ": " << error.what() << "\n";
        status = 1;
    }
    // The peak of this process's own memory. (The parent cannot take it from wait4: a child
    // started by posix_spawn shares the parent's memory until exec, and the kernel carries the
    // parent's peak over into the child's figure.)
    std::ifstream proc_status("/proc/self/status");
    std::string line;
    while (std::getline(proc_status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            std::ofstream(work_dir / "node-peak-rss") << std::stol(line.substr(6));
    }
    return status;
}

// --- The bench's side ---------------------------------------------------------------------------

struct ProcessRun {
    double seconds = 0;
    int exit_status = -1;
};

// The peak resident memory, in KiB, that the last node run recorded.
long node_peak_rss_kib(const fs::path& work_dir) {
    long kib = 0;
    std::ifstream(work_dir / "node-peak-rss") >> kib;
    return kib;
}

ProcessRun run_process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        std::cerr << "cannot start " << argv[0] << "\n";
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

ProcessRun must_succeed(const std::vector<std::string>& argv) {
    ProcessRun run = run_process(argv);
    if (run.exit_status != 0) {
        std::cerr << argv[0] << " failed with status " << run.exit_status << "\n";
        std::exit(1);
    }
    return run;
}

void write_blob(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20261216);
    std::vector<std::uint64_t> piece(kPiece / 8);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : piece)
            word = random();
        const std::uint64_t n = std::min<std::uint64_t>(size - written, piece.size() * 8);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// The disk's own rate with the node's durability: `size` bytes written in 1 MiB pieces to a
// new owner-only file in `dir`, flushed to stable storage, the folder flushed too. Seconds.
double write_and_flush(const fs::path& dir, std::uint64_t size) {
    const std::string piece(kPiece, '\x5a');
    const auto start = std::chrono::steady_clock::now();
    support::files::ExclusiveFile file =
        support::files::ExclusiveFile::create(dir, "disk-reference-", ".bin");
    for (std::uint64_t written = 0; written < size; written += piece.size())
        file.write(piece.data(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - written)));
    file.sync();
    file.close();
    support::files::sync_folder(dir);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove(file.path());
    // Freeing the file's blocks (and discarding them, on a file system mounted with `discard`)
    // is done now, outside both timings, rather than by the next one to flush.
    ::sync();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--node-side")
        return run_node_side(argv[2], argv[3], argv[4], argv[5]);

    // A client that goes away mid-answer must not end this program.
    std::signal(SIGPIPE, SIG_IGN);
    const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const fs::path work_dir =
        fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path("build-bench/blob-transfer-work"));
    fs::remove_all(work_dir);
    fs::create_directories(work_dir / "tmp");
    fs::create_directories(work_dir / "stockage");
    const fs::path blob = work_dir / "blob.bin";
    write_blob(blob, size_mib << 20);
    const std::string digest = support::crypto::sha256_file_hex(blob);
    const fs::path ca = work_dir / "ca.pem";
    FastEnd end(blob, ca);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::vector<std::string> node = {self,           "--node-side", "", work_dir.string(),
                                           end.base_url(), digest};

    // Each figure is the best of `kRounds`, the reference and the node taking turns, so that
    // a burst of other work on the machine does not decide a ratio.
    constexpr int kRounds = 3;
    double best_disk = 1e9, best_source = 1e9, best_node_store = 1e9, best_curl_return = 1e9,
           best_node_return = 1e9;
    long store_peak_kib = 0, return_peak_kib = 0;
    bool returned_intact = true;
    for (int round = 0; round < kRounds; ++round) {
        // Store: the disk's own rate, the source's rate, then the node.
        best_disk = std::min(best_disk, write_and_flush(work_dir / "stockage", size_mib << 20));
        best_source =
            std::min(best_source, must_succeed({"curl", "-sS", "--fail", "--cacert", ca.string(),
                                                "-o", "/dev/null", end.base_url() + "/source/blob"})
                                      .seconds);
        // A store of a new blob: the previous round's blob is removed beforehand, and the
        // blocks it held are freed before the timing starts.
        fs::remove_all(work_dir / "stockage" / ".qvix-vault");
        ::sync();
        std::vector<std::string> store = node;
        store[2] = "store";
        best_node_store = std::min(best_node_store, must_succeed(store).seconds);
        store_peak_kib = std::max(store_peak_kib, node_peak_rss_kib(work_dir));

        // Return: curl -F to the fast end, then the node; each upload's part is checked.
        const ProcessRun curl_post =
            must_succeed({"curl", "-sS", "--fail", "--cacert", ca.string(), "-o", "/dev/null", "-F",
                          "blob=@" + blob.string(), end.base_url() + "/reference/upload"});
        best_curl_return = std::min(best_curl_return, curl_post.seconds);
        const std::optional<Upload> by_curl = end.take_upload();
        std::vector<std::string> give_back = node;
        give_back[2] = "return";
        best_node_return = std::min(best_node_return, must_succeed(give_back).seconds);
        return_peak_kib = std::max(return_peak_kib, node_peak_rss_kib(work_dir));
        const std::optional<Upload> by_node = end.take_upload();
        for (const std::optional<Upload>& upload : {by_curl, by_node})
            returned_intact = returned_intact && upload && upload->sha256 == digest &&
                              upload->bytes == (size_mib << 20);
    }
    std::size_t temp_left = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work_dir / "tmp"))
        ++temp_left;
    for (const auto& entry : fs::directory_iterator(work_dir / "stockage" / ".qvix-vault"))
        if (entry.path().filename().string().rfind("qvix-", 0) == 0)
            ++temp_left;
    fs::remove_all(work_dir);

    const double mib = static_cast<double>(size_mib);
    std::printf("blob of %llu MiB over loopback TLS, best of %d rounds\n",
                static_cast<unsigned long long>(size_mib), kRounds);
    std::printf(
        "  store:  node %.2f s (%.0f MiB/s); disk write + fsync of the same size %.2f s "
        "(%.0f MiB/s); ratio %.2f (source serves at %.0f MiB/s)\n",
        best_node_store, mib / best_node_store, best_disk, mib / best_disk,
        best_disk / best_node_store, mib / best_source);
    std::printf(
        "  return: node %.2f s (%.0f MiB/s); curl -F to the same fast end %.2f s (%.0f MiB/s); "
        "ratio %.2f\n",
        best_node_return, mib / best_node_return, best_curl_return, mib / best_curl_return,
        best_curl_return / best_node_return);
    std::printf("  node peak resident memory: store %.1f MiB, return %.1f MiB\n",
                store_peak_kib / 1024.0, return_peak_kib / 1024.0);
    std::printf("  returned blob intact: %s; temporary files left: %zu\n",
                returned_intact ? "yes" : "NO", temp_left);
    return returned_intact && temp_left == 0 ? 0 : 1;
}
