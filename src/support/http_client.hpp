// HTTP(S) client over libcurl for the platform API and update downloads.
//
// Every request uses its own libcurl handles and, unless its thread keeps a connection
// (KeptConnection), its own connection, so independent requests may run from several threads
// at once. libcurl's global initialisation happens once per process. TLS certificates
// are always verified, against a given PEM CA file or the default trust store. Redirects (up to
// 10, http and https only) are followed, and an Authorization header is never carried to a
// host, port or scheme other than the first one.
//
// Errors are thrown as HttpError with libcurl's own text followed by "({method} {url})", the
// URL without its query, fragment or user information; no header value (and so no bearer
// token) ever appears in an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_values.hpp"

namespace support::http {

// A transport failure: name resolution, refused connection, TLS verification, time-out, a
// dropped connection, an answer too large to hold, an unreadable upload file, or a header
// that cannot be sent (a malformed name, a line break in a value).
class HttpError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where TLS server certificates are verified: a PEM file of CA certificates, or (nullopt)
// the default trust store. Verification is never switched off.
struct VerifyTarget {
    std::optional<std::filesystem::path> ca_file;
};

// One multipart/form-data file part whose content is the files of `paths` one after the other,
// streamed from disk (and sent again in full on a retry).
struct FilePart {
    std::string field_name;
    std::string file_name;
    std::vector<std::filesystem::path> paths;
    std::string content_type = "application/octet-stream";
    // When not empty: each path's SHA-256, checked as the file is sent (FileSequenceReader);
    // a file that differs ends the transfer before its last byte, with `mismatch_message`.
    std::vector<std::string> expected_sha256 = {};
    std::string mismatch_message = {};
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// Header names compare case-insensitively on the wire; callers keep one entry per name.
using Headers = std::map<std::string, std::string>;

// A POST carries at most one of `json_body` and `file_part` (neither: an empty body); a GET
// carries neither. Other methods or shapes throw std::invalid_argument.
struct Request {
    std::string method = "GET";     // "GET" or "POST"
    std::string url;                // absolute URL without query
    QueryParams query;              // percent-encoded onto the URL
    std::optional<Json> json_body;  // sent as application/json
    std::optional<FilePart> file_part;
    // A caller header replaces the client's own header of that name ("Content-Type", ...).
    Headers headers;
    // Bounds the connection set-up, TLS handshake included.
    std::chrono::milliseconds connect_timeout{20000};
    // Longest time without a byte moving either way once a connection is ready; bounds each
    // wait, not the whole exchange.
    std::chrono::milliseconds read_timeout{20000};
    VerifyTarget verify;
    // Largest body kept in memory when no sink is given: a longer one fails with HttpError.
    // An error status's body is cut at this size instead, so its status still reaches the
    // caller.
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // Only https, for the request and every redirect: a plain http address anywhere fails with
    // HttpError "Adresse refusée: ...". Otherwise http and https are both followed.
    bool https_only = false;
};

// Receives the body in pieces as they arrive, for statuses below 400 (the status and headers
// are known before the first piece). Throwing aborts the transfer; the exception reaches the
// caller of `send` unchanged.
using BodySink = std::function<void(std::string_view piece)>;

struct Response {
    int status = 0;
    std::string effective_url;
    // Header names lower-cased; the last value wins.
    std::map<std::string, std::string> headers;
    // The whole body, unless a sink took it (an error status body is always kept here).
    std::string body;

    bool is_error_status() const { return status >= 400; }
    // The body parsed as JSON; throws std::runtime_error "Réponse JSON invalide: ..." (a short,
    // printable text) when it is not.
    Json json() const;
};

// While one lives, the requests `send` makes on the thread that created it share one kept-alive
// connection: the next request to the same host, port and trust settings goes out on it
// instead of a new TCP connection and TLS handshake. They also keep the parsed CA file (up to
// an hour: a trust store replaced on disk takes effect within it) and the TLS sessions of the
// hosts they reached, so that a new connection resumes its session.
// - A connection the peer or the network closed while it was idle is replaced by a new one
//   without the caller noticing. When it turns out closed only once a request went out on it,
//   with no byte of answer, a GET is sent again on a new connection; a POST, which the peer
//   may already have acted on, fails with HttpError instead, as it would have on a connection
//   of its own.
// - After any exchange that did not end cleanly (a transport error, a time-out, an answer too
//   large, a sink that threw) the connection is closed, never reused.
// - At most one idle connection is kept; it is never shared with another thread.
// Costs a few descriptors, the connection and the parsed CA file for its life: meant for a
// long-lived thread whose requests follow each other all day (the agent's), not for
// short-lived or pooled ones. Created and destroyed on the same thread, outside any `send`;
// one created inside another changes nothing. Never throws: when libcurl cannot provide the
// handles, requests go on with handles and connections of their own.
class KeptConnection {
  public:
    KeptConnection();
    ~KeptConnection();
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    struct Handles;  // libcurl handles, defined in http_client.cpp

  private:
    // Set only in the one that serves the thread.
    std::unique_ptr<Handles> owned_;
};

// While one lives, the requests `send` makes on the thread that created it call `on_progress`
// each time bytes of the exchange have moved (request body sent or answer body received),
// never for time alone: a long transfer shows this way that it is still going, and a stalled
// one that it is not. The call runs inside the transfer, as often as every piece: it must be
// quick and must not throw (an exception is dropped). Created and destroyed on one thread,
// outside any `send`; an inner one stands in for an outer one for its life.
class TransferProgressListener {
  public:
    explicit TransferProgressListener(std::function<void()> on_progress);
    ~TransferProgressListener();
    TransferProgressListener(const TransferProgressListener&) = delete;
    TransferProgressListener& operator=(const TransferProgressListener&) = delete;

    void progressed() const;

  private:
    std::function<void()> on_progress_;
    const TransferProgressListener* outer_;
};

// Sends one request and returns the response, whatever its status. Throws HttpError on a
// transport failure, the sink's own exception when it throws, and nlohmann's type_error when
// `json_body` holds text that is not valid UTF-8.
Response send(const Request& request, const BodySink& sink = {});

// Throws HttpStatusError ("Erreur HTTP {status} pour {method} {url}", the effective URL without
// its query) when the response has an HTTP error status (4xx or 5xx).
class HttpStatusError : public std::runtime_error {
  public:
    HttpStatusError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};
void raise_for_status(const Response& response, std::string_view method);

// `url` as the node shows it in error texts, journal lines and the dashboard: without its
// query, its fragment and its user information ("user:password@"), any of which may carry a
// secret. Text without a "scheme://" or leading "//" authority is only cut at "?" or "#".
std::string url_for_messages(std::string_view url);

}  // namespace support::http
