// An HTTPS server for tests of the HTTP client: cpp-httplib over real TLS on 127.0.0.1, with a
// throw-away CA whose PEM file the client is pointed at. The server certificate names both
// "localhost" and 127.0.0.1, so one server can be reached under two host names.
//
// Routes are registered by the constructor's callback before the server starts listening; the
// server runs on its own thread until the object is destroyed. Handlers that must hold an
// answer back wait on the server's `release_gate`, which the destructor opens, so no handler
// outlives the test by more than its own bound.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace http_test {

// A folder under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to a file of that name in the folder and returns its path.
    std::filesystem::path write_file(const std::string& name, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

// A one-way latch: `wait_for` returns true once `open` has been called, or false after `bound`.
class Gate {
  public:
    void open();
    bool wait_for(std::chrono::milliseconds bound);

  private:
    std::mutex mutex_;
    std::condition_variable opened_changed_;
    bool opened_ = false;
};

class TlsTestServer {
  public:
    using AddRoutes = std::function<void(httplib::Server& server, int port)>;

    explicit TlsTestServer(const AddRoutes& add_routes);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    int port() const { return port_; }
    // "https://{host}:{port}{path}".
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    // The PEM file of the CA that signed the server certificate.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // A PEM file of another CA, which did not sign the server certificate.
    const std::filesystem::path& other_ca_file() const { return other_ca_file_; }
    Gate& release_gate() { return release_gate_; }

  private:
    TempDir files_;
    std::filesystem::path ca_file_;
    std::filesystem::path other_ca_file_;
    Gate release_gate_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread listener_;
};

// A TCP port on 127.0.0.1 on which nothing listens (bound, read and released at once).
int unused_local_port();

}  // namespace http_test
