// What a Markdown file offers to links (its headings' anchors, as GitHub makes them) and what it
// links to (inline links and images outside code), and the check that every relative link of a
// set of files reaches a file that exists and, for a Markdown file, an anchor it has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace docs_check {

namespace fs = std::filesystem;

struct MarkdownLink {
    std::string target;  // as written: "guide.md#les-réglages", "#threads", "../src/"
    int line = 0;
};

struct MarkdownDocument {
    std::set<std::string> anchors;
    std::vector<MarkdownLink> links;
};

namespace detail {

// The next code point of UTF-8 text at `at`, which it moves past; a stray byte reads as itself.
inline std::uint32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 1;
    if (length == 1 || at + length > text.size()) {
        ++at;
        return lead;
    }
    std::uint32_t point = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return point;
}

inline void append_utf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// Lower case for the letters these documents use: ASCII, Latin-1 and Latin Extended-A.
inline std::uint32_t lower(std::uint32_t point) {
    if ((point >= 'A' && point <= 'Z') || (point >= 0xC0 && point <= 0xDE && point != 0xD7)) {
        return point + 0x20;
    }
    // Latin Extended-A pairs each capital with the small letter after it (Œ, œ).
    const bool even_pairs = (point >= 0x100 && point <= 0x137 && point != 0x130) ||
                            (point >= 0x14A && point <= 0x177);
    const bool odd_pairs = (point >= 0x139 && point <= 0x148) || (point >= 0x179 && point <= 0x17E);
    if ((even_pairs && point % 2 == 0) || (odd_pairs && point % 2 == 1)) {
        return point + 1;
    }
    return point;
}

// What GitHub keeps of a heading in its anchor: letters, digits, "-", "_" and spaces. Marks,
// symbols and punctuation go, the Latin-1 ones, the general punctuation (dashes, quotes) and the
// arrows and box drawings included.
inline bool kept_in_anchor(std::uint32_t point) {
    if (point < 0x80) {
        return (point >= 'a' && point <= 'z') || (point >= '0' && point <= '9') || point == '-' ||
               point == '_' || point == ' ';
    }
    if (point < 0xC0 || point == 0xD7 || point == 0xF7) {
        return false;
    }
    return !(point >= 0x2000 && point <= 0x2BFF) && !(point >= 0x3000 && point <= 0x303F) &&
           point < 0x1F000;
}

// A heading's text as rendered: code spans keep their text, links their label, emphasis goes.
inline std::string rendered_heading(std::string text) {
    text = std::regex_replace(text, std::regex(R"(!?\[([^\]]*)\]\([^)]*\))"), "$1");
    std::string out;
    for (char c : text) {
        if (c != '`' && c != '*') {
            out += c;
        }
    }
    return out;
}

// The line with its code spans blanked out, so that nothing inside them reads as a link.
inline std::string without_code_spans(const std::string& line) {
    std::string out = line;
    std::size_t at = 0;
    while ((at = out.find('`', at)) != std::string::npos) {
        std::size_t run = out.find_first_not_of('`', at);
        if (run == std::string::npos) {
            break;
        }
        const std::string fence(run - at, '`');
        const std::size_t close = out.find(fence, run);
        if (close == std::string::npos) {
            break;
        }
        for (std::size_t i = at; i < close + fence.size(); ++i) {
            out[i] = ' ';
        }
        at = close + fence.size();
    }
    return out;
}

inline std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace detail

// The anchor GitHub gives a heading, before duplicates are numbered.
inline std::string github_anchor(std::string_view heading) {
    const std::string text = detail::rendered_heading(std::string(heading));
    std::string anchor;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::uint32_t point = detail::lower(detail::next_code_point(text, at));
        if (!detail::kept_in_anchor(point)) {
            continue;
        }
        detail::append_utf8(anchor, point == ' ' ? '-' : point);
    }
    return anchor;
}

// The anchors and links of one Markdown text. Fenced code blocks and indented code blocks (four
// spaces after a blank line) hold neither; a repeated heading's anchor gets "-1", "-2", ... as on
// GitHub; `<a id="...">` and `<a name="...">` add anchors of their own.
inline MarkdownDocument read_markdown(std::string_view text) {
    MarkdownDocument document;
    std::map<std::string, int> seen;
    const std::regex heading(R"(^ {0,3}(#{1,6})[ \t]+(.*?)[ \t]*#*[ \t]*$)");
    const std::regex html_anchor(R"re(<a\s+(?:id|name)="([^"]+)")re");
    const std::regex link_pattern(R"(!?\[[^\]]*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\))");
    std::istringstream lines{std::string(text)};
    std::string line;
    std::string fence;
    bool previous_blank = true;
    bool in_indented_code = false;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t indent = line.find_first_not_of(' ');
        const bool blank = indent == std::string::npos;
        if (!fence.empty()) {
            if (!blank && line.compare(indent, fence.size(), fence) == 0) {
                fence.clear();
            }
            continue;
        }
        if (!blank && indent < 4 && (line.compare(indent, 3, "```") == 0 ||
                                     line.compare(indent, 3, "~~~") == 0)) {
            fence = line.substr(indent, 3);
            continue;
        }
        in_indented_code = !blank && indent >= 4 && (previous_blank || in_indented_code);
        previous_blank = blank;
        if (blank || in_indented_code) {
            continue;
        }
        std::smatch match;
        if (std::regex_match(line, match, heading)) {
            const std::string base = github_anchor(match[2].str());
            const int repeats = seen[base]++;
            document.anchors.insert(repeats == 0 ? base : base + "-" + std::to_string(repeats));
        }
        const std::string searched = detail::without_code_spans(line);
        for (std::sregex_iterator it(searched.begin(), searched.end(), html_anchor), end; it != end;
             ++it) {
            document.anchors.insert((*it)[1].str());
        }
        for (std::sregex_iterator it(searched.begin(), searched.end(), link_pattern), end;
             it != end; ++it) {
            document.links.push_back({(*it)[1].str(), number});
        }
    }
    return document;
}

struct BrokenLink {
    fs::path file;
    int line = 0;
    std::string target;
    std::string why;
};

// Every relative link of `files` that reaches no file, or no anchor of the Markdown file it
// names. Links with a scheme (https:, mailto:) are not followed.
inline std::vector<BrokenLink> broken_links(const std::vector<fs::path>& files) {
    std::map<fs::path, MarkdownDocument> read;
    const auto document_of = [&](const fs::path& path) -> const MarkdownDocument& {
        auto found = read.find(path);
        if (found == read.end()) {
            found = read.emplace(path, read_markdown(detail::file_text(path))).first;
        }
        return found->second;
    };
    const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
    std::vector<BrokenLink> broken;
    for (const fs::path& file : files) {
        const fs::path source = fs::weakly_canonical(file);
        for (const MarkdownLink& link : document_of(source).links) {
            if (link.target.empty() || std::regex_search(link.target, scheme)) {
                continue;
            }
            const std::size_t hash = link.target.find('#');
            const std::string path_part = detail::percent_decoded(link.target.substr(0, hash));
            const std::optional<std::string> anchor =
                hash == std::string::npos
                    ? std::nullopt
                    : std::optional(detail::percent_decoded(link.target.substr(hash + 1)));
            const fs::path target = path_part.empty()
                                        ? source
                                        : fs::weakly_canonical(source.parent_path() /
                                                               fs::u8path(path_part));
            std::error_code error;
            if (!fs::exists(target, error)) {
                broken.push_back({file, link.line, link.target, "no such file"});
                continue;
            }
            if (anchor && target.extension() == ".md" &&
                !document_of(target).anchors.count(*anchor)) {
                broken.push_back({file, link.line, link.target, "no such anchor"});
            }
        }
    }
    return broken;
}

}  // namespace docs_check
