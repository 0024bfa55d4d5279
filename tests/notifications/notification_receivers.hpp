// Real receivers for the notification tests, each under a throw-away CA whose PEM file the
// node's channels verify against: an HTTPS webhook receiver (cpp-httplib, in-process) that
// records every POST and can be told to answer with an error status, and an SMTP server (a
// python3-aiosmtpd process, smtp_receiver.py) speaking STARTTLS or implicit TLS with a login,
// which keeps each accepted mail as a file and can be told to refuse mails.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certificate_authority.hpp"

extern char** environ;

namespace notification_test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh CA and a server certificate for 127.0.0.1 and localhost, as files in `folder`.
struct CertificateFiles {
    explicit CertificateFiles(const fs::path& folder) {
        const auto bundle = platform_sim::generate_certificates({"localhost"}, {"127.0.0.1"});
        ca = folder / "ca.pem";
        cert = folder / "server.pem";
        key = folder / "server.key";
        write_text(ca, bundle.ca_pem);
        write_text(cert, bundle.server_cert_pem);
        write_text(key, bundle.server_key_pem);
    }
    fs::path ca, cert, key;
};

struct ReceivedPost {
    std::string authorization;
    std::string content_type;
    std::string body;
};

class WebhookReceiver {
  public:
    explicit WebhookReceiver(const CertificateFiles& files)
        : server_(files.cert.c_str(), files.key.c_str()) {
        server_.Post("/hook", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> guard(lock_);
            posts_.push_back({request.get_header_value("Authorization"),
                              request.get_header_value("Content-Type"), request.body});
            response.status = status_.load();
            response.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // `stop` only takes effect once the accept loop runs (bounded wait).
        for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~WebhookReceiver() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    void answer_with(int status) { status_ = status; }
    std::vector<ReceivedPost> posts() const {
        std::lock_guard<std::mutex> guard(lock_);
        return posts_;
    }

  private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::atomic<int> status_{200};
    mutable std::mutex lock_;
    std::vector<ReceivedPost> posts_;
    std::thread thread_;
};

// The interpreter that has Debian's python3-aiosmtpd, or empty.
inline std::string python_with_aiosmtpd() {
    for (const char* python : {"/usr/bin/python3"}) {
        const std::string command = std::string(python) + " -c 'import aiosmtpd' 2>/dev/null";
        if (std::system(command.c_str()) == 0) {
            return python;
        }
    }
    return "";
}

class SmtpReceiver {
  public:
    // `mode` "starttls" or "implicit".
    SmtpReceiver(const std::string& python, const CertificateFiles& files, const fs::path& folder,
                 const std::string& mode, const std::string& user, const std::string& password)
        : out_(folder / ("mails-" + mode)), fail_file_(folder / ("refuse-" + mode)) {
        fs::create_directories(out_);
        const fs::path password_file = folder / ("password-" + mode);
        write_text(password_file, password);
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        std::vector<std::string> args{python,           QUARVIX_SMTP_RECEIVER_SCRIPT,
                                      "--mode",         mode,
                                      "--cert",         files.cert.string(),
                                      "--key",          files.key.string(),
                                      "--user",         user,
                                      "--password-file", password_file.string(),
                                      "--out",          out_.string(),
                                      "--fail-file",    fail_file_.string()};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the SMTP receiver");
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[1]);
        // Its first line says where it listens; a receiver that dies closes the pipe.
        FILE* out = fdopen(pipe_ends[0], "r");
        char line[128] = {};
        if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr ||
            std::sscanf(line, "PORT %d", &port_) != 1) {
            if (out != nullptr) {
                std::fclose(out);
            }
            throw std::runtime_error("the SMTP receiver did not start");
        }
        std::fclose(out);
    }
    ~SmtpReceiver() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    int port() const { return port_; }
    void refuse_mails(bool refuse) {
        if (refuse) {
            write_text(fail_file_, "1");
        } else {
            fs::remove(fail_file_);
        }
    }
    // The mails accepted so far, in order.
    std::vector<std::string> mails() const {
        std::vector<std::string> mails;
        for (int n = 1;; ++n) {
            const fs::path file = out_ / (std::to_string(n) + ".eml");
            if (!fs::exists(file)) {
                return mails;
            }
            mails.push_back(read_text(file));
        }
    }

  private:
    fs::path out_;
    fs::path fail_file_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace notification_test
