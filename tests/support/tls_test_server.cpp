/*
 * Runs an HTTPS server inside the test process and supplies the temporary folder, the gate and the
 * free port that tests around it need. The constructor generates two certificate bundles, writes
 * their CA certificates to files, and loads the first bundle's server certificate and key from
 * memory. It then binds, lets the caller add routes, and starts the listening thread; binding
 * comes first because the routes callback is given the port. Destruction opens the gate before it
 * stops the server and joins the thread, so a handler waiting there can finish.
 */
#include "support/tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "certificate_authority.hpp"

namespace http_test {
namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioDeleter> memory_bio(const std::string& pem) {
    // The BIO reads straight from the string's buffer without copying it, so `pem` must outlive
    // the BIO.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        throw std::runtime_error("BIO_new_mem_buf failed");
    }
    return bio;
}

std::unique_ptr<X509, X509Deleter> read_certificate(const std::string& pem) {
    auto bio = memory_bio(pem);
    std::unique_ptr<X509, X509Deleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        throw std::runtime_error("unreadable test certificate");
    }
    return cert;
}

std::unique_ptr<EVP_PKEY, PkeyDeleter> read_private_key(const std::string& pem) {
    auto bio = memory_bio(pem);
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        throw std::runtime_error("unreadable test private key");
    }
    return key;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "http-client-test-XXXXXX");
    // mkdtemp replaces the six X in place, which needs a writable string and leaves the real
    // folder name in `pattern`.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal there instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write_file(const std::string& name,
                                          const std::string& content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing brings buffered write errors to light before the path is returned; a file that
    // could not be opened fails here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        opened_ = true;
    }
    opened_changed_.notify_all();
}

bool Gate::wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate lets a gate that is already open return at once and absorbs spurious wake-ups.
    return opened_changed_.wait_for(lock, bound, [this] { return opened_; });
}

TlsTestServer::TlsTestServer(const AddRoutes& add_routes) {
    const auto bundle = platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
    ca_file_ = files_.write_file("ca.pem", bundle.ca_pem);
    other_ca_file_ = files_.write_file(
        "other-ca.pem", platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"}).ca_pem);

    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take references of their own.
    const auto cert = read_certificate(bundle.server_cert_pem);
    const auto key = read_private_key(bundle.server_key_pem);
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!server_->is_valid()) {
        throw std::runtime_error("test TLS server could not load its certificate");
    }
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test TLS server could not bind");
    }
    // Registered before the listener thread exists, so the routes do not change while requests are
    // being served.
    add_routes(*server_, port_);
    listener_ = std::thread([this] { server_->listen_after_bind(); });

    // stop() only acts on a running server, so wait (bounded) until the loop has started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A throwing constructor skips the destructor, and destroying a joinable std::thread ends the
    // process, so the thread is joined before the throw.
    if (!server_->is_running()) {
        listener_.join();  // listen_after_bind gave up and returned
        throw std::runtime_error("test TLS server did not start");
    }
}

TlsTestServer::~TlsTestServer() {
    release_gate_.open();
    server_->stop();
    listener_.join();
}

std::string TlsTestServer::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

int unused_local_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname then writes back into
    // `address`.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) {
        throw std::runtime_error("cannot find an unused port");
    }
    return ntohs(address.sin_port);
}

}  // namespace http_test
