// Plain records shared by the simulator's HTTP face and its platform model.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform_sim {

// One multipart/form-data part as the simulator received it.
struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

// One request exactly as it reached the simulator, in arrival order.
struct RecordedRequest {
    std::string method;                               // "GET", "POST"
    std::string path;                                 // "/api/servers/heartbeat"
    std::multimap<std::string, std::string> query;    // decoded query parameters
    std::multimap<std::string, std::string> headers;  // names as received (case kept)
    std::string body;                                 // raw body (empty for multipart)
    std::vector<RecordedPart> parts;                  // multipart parts, when any
    std::string bearer_token;                         // token of "Authorization: Bearer ...", or ""
    std::string host;                                 // Host header as received

    // The first value of header `name`, compared without regard to case (HTTP header names
    // are case-insensitive); "" when absent.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                           [](unsigned char a, unsigned char b) {
                               return std::tolower(a) == std::tolower(b);
                           })) {
                return value;
            }
        }
        return {};
    }
};

// What the simulator answers to one request.
struct SimAnswer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::multimap<std::string, std::string> headers;  // extra response headers (e.g. Location)
    // Wait this long before answering (a stall longer than the client's time-out).
    std::chrono::milliseconds delay{0};
    // Send only this many bytes of the body, then drop the connection.
    std::optional<std::size_t> drop_after_bytes;
    // When set, the body is streamed from this file instead of `body` (large blobs and
    // packages without holding them in memory). A file that cannot be read answers 500.
    std::filesystem::path body_file;
    // Take only this many bytes of the request's body, then reset the connection without
    // answering: an upload cut part-way. The request is recorded with the bytes taken as its raw
    // body (no multipart parts); the other members of the answer are not used.
    std::optional<std::size_t> reset_after_request_bytes;
};

}  // namespace platform_sim
