#include "server_config_web/stylesheet.hpp"

#include <httplib.h>

#include <algorithm>

namespace server_config_web {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Writes the bytes from `offset` on, at most `length` of them and at most to the end of the
// piece that holds `offset`: the server calls again for the rest.
bool write_from(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    for (const std::string_view piece : bootstrap_stylesheet_pieces()) {
        if (offset < piece.size()) {
            return sink.write(piece.data() + offset, std::min(length, piece.size() - offset));
        }
        offset -= piece.size();
    }
    return false;
}

}  // namespace

std::size_t stylesheet_size() {
    static const std::size_t size = [] {
        std::size_t total = 0;
        for (const std::string_view piece : bootstrap_stylesheet_pieces()) {
            total += piece.size();
        }
        return total;
    }();
    return size;
}

std::string stylesheet_etag() {
    return "\"" + std::string(bootstrap_stylesheet_sha256()) + "\"";
}

bool stylesheet_not_modified(const std::optional<std::string>& if_none_match) {
    if (!if_none_match) {
        return false;
    }
    const std::string etag = stylesheet_etag();
    std::string_view rest = *if_none_match;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view tag = trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (tag == "*") {
            return true;
        }
        if (tag.starts_with("W/")) {
            tag.remove_prefix(2);  // If-None-Match compares weakly
        }
        if (tag == etag) {
            return true;
        }
    }
    return false;
}

void answer_stylesheet(const std::optional<std::string>& if_none_match,
                       httplib::Response& response) {
    response.headers.erase("Cache-Control");
    response.set_header("Cache-Control", STYLESHEET_CACHE_CONTROL);
    response.set_header("ETag", stylesheet_etag());
    if (stylesheet_not_modified(if_none_match)) {
        response.status = 304;
        return;
    }
    // A provider of known length is sent as it is (the library compresses only bodies set
    // whole and chunked providers), straight from the read-only pieces.
    response.set_content_provider(stylesheet_size(), STYLESHEET_CONTENT_TYPE, write_from);
}

}  // namespace server_config_web
