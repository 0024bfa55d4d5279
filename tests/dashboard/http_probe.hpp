// A plain HTTP client for the dashboard tests, over libcurl: it sends exactly the headers it
// is given (Host, Origin and Referer included), follows no redirect and hands back status,
// headers and body as they came on the wire (cpp-httplib's client decodes Location, which
// would hide how the redirect was encoded).
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dashboard_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using FormList = std::vector<std::pair<std::string, std::string>>;

// Each request runs on a curl handle of its own: get() and post() both go through send(), whose
// two callbacks fill an Answer while the transfer runs. The status is written last and only when
// curl reports success, so a non-zero status means the whole answer arrived. Header names are
// lower-cased both when stored and when looked up, which makes lookups ignore case. The probe
// keeps nothing between requests but its base address.
struct Answer {
    long status = 0;  // 0 when no answer came
    std::string error;
    // A multimap, so that a header sent several times keeps all its values.
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // True for any answer received, a 403 or 500 included; it does not mean the request was
    // accepted.
    explicit operator bool() const { return status != 0; }
    bool has_header(std::string name) const { return headers.count(lower(std::move(name))) > 0; }
    // A missing header and an empty one both give an empty string; has_header() tells them apart.
    std::string header(std::string name) const {
        auto found = headers.find(lower(std::move(name)));
        return found == headers.end() ? std::string() : found->second;
    }

    static std::string lower(std::string text) {
        // The lambda takes unsigned char because std::tolower is undefined for negative values,
        // which a plain char can hold.
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }
};

class HttpProbe {
  public:
    explicit HttpProbe(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

    Answer get(const std::string& path, const HeaderList& headers = {}) const {
        return send("GET", path, headers, nullptr);
    }

    // A POST of `fields` as an urlencoded form.
    Answer post(const FormList& fields, const HeaderList& headers = {},
                const std::string& path = "/") const {
        std::string body;
        for (const auto& [name, value] : fields) {
            if (!body.empty()) {
                body += '&';
            }
            // Both parts are escaped so that a '&' or '=' inside a value cannot split the field: a
            // pair (a, "1&2") becomes a=1%262.
            body += escape(name) + "=" + escape(value);
        }
        return send("POST", path, headers, &body);
    }

    // `body` is read only for POST and must not be null then. The path is appended to the base
    // address as given, so the caller does any escaping.
    Answer send(const std::string& method, const std::string& path, const HeaderList& headers,
                const std::string* body) const {
        Answer answer;
        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            answer.error = "curl_easy_init";
            return answer;
        }
        const std::string url = base_ + path;
        curl_slist* header_lines = nullptr;
        for (const auto& [name, value] : headers) {
            // curl copies the line, so the temporary string may go. With no headers the list stays
            // null, which curl accepts.
            header_lines = curl_slist_append(header_lines, (name + ": " + value).c_str());
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_lines);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
        // Keeps curl from using signals for its timeouts, which matters in a process with several
        // threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // The size must be set before COPYPOSTFIELDS, which copies at once and would otherwise
            // stop at the first zero byte.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
            curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->c_str());
        } else if (method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
        const CURLcode result = curl_easy_perform(curl);
        if (result == CURLE_OK) {
            // An HTTP error status is still CURLE_OK, so it lands here and not in `error`.
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        } else {
            answer.status = 0;
            answer.error = curl_easy_strerror(result);
        }
        // Freed only now because curl does not copy the list and reads it during the transfer.
        curl_slist_free_all(header_lines);
        curl_easy_cleanup(curl);
        return answer;
    }

  private:
    static std::string escape(const std::string& text) {
        char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
        std::string result = escaped != nullptr ? escaped : "";
        curl_free(escaped);
        return result;
    }

    // May run several times for one body, so it appends. Returning any other count would make curl
    // abort the transfer.
    static size_t append_body(char* data, size_t size, size_t count, void* target) {
        static_cast<Answer*>(target)->body.append(data, size * count);
        return size * count;
    }

    static size_t append_header(char* data, size_t size, size_t count, void* target) {
        std::string line(data, size * count);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            // A value of nothing but blanks has no first character to cut from, so it is stored as
            // empty.
            value = first == std::string::npos ? std::string()
                                                : value.substr(first, last - first + 1);
            static_cast<Answer*>(target)->headers.emplace(Answer::lower(line.substr(0, colon)),
                                                          value);
        }
        return size * count;
    }

    std::string base_;
};

}  // namespace dashboard_test
