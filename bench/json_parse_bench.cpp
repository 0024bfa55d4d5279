// Reading hostile JSON answers against reading a plain one of the same size. Each text of
// 16 MiB (the largest answer the node accepts) is read by the node's answer reader
// (`Response::json`: linear parse, 64 levels, a million values at most) into a tree, and the
// tree dropped; the figure printed is the time as a ratio to the plain document's, measured side
// by side in this process, so it does not depend on how fast or busy the machine is. Target: at
// most 2x for every shape. Times are the process's processor time, so that waiting for a
// processor other programs hold does not count.
//
// The next columns read the same texts with no bound on the count of values (as the index and
// the manifests are read): linear still, but a tree takes 16 bytes or more per value, so a text
// of small values like `[0,0,...]` asks for several times the memory of a plain document of the
// same size, and its time follows the memory.
//
// The second table runs the depth-limited parse the node used before (the JSON library's parse
// with a callback that refuses deep nesting) on the same shapes. It grows quadratically for some
// of them, so each shape is measured at the largest size, doubling from 64 KiB up to 16 MiB,
// whose time predicted from the size before stays under a bound, and is compared with the plain
// document cut to that size and parsed the same way.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/json_parse.hpp"
#include "support/json_values.hpp"

namespace {
using support::Json;

volatile std::size_t sink;

constexpr std::size_t kAnswerBytes = 16 * 1024 * 1024;
constexpr int kRuns = 3;
// The old parse is not run at a size where it would take longer than this.
constexpr double kOldParseBoundSeconds = 20.0;

// A text of about `bytes` made of `head`, then `item` repeated with `separator` between, then
// `tail`.
std::string repeated(std::size_t bytes, const std::string& head,
                     const std::function<std::string(std::size_t)>& item,
                     const std::string& separator, const std::string& tail) {
    std::string text = head;
    text.reserve(bytes + 256);
    for (std::size_t i = 0; text.size() + tail.size() < bytes; ++i) {
        if (i > 0)
            text += separator;
        text += item(i);
    }
    return text + tail;
}

// What a platform answer looks like: records of a few members, texts, numbers, booleans.
std::string plain_document(std::size_t bytes) {
    return repeated(
        bytes, R"({"tasks":[)",
        [](std::size_t i) {
            const std::string id = std::to_string(i);
            return R"({"id":)" + id +
                   R"(,"type_operation":"stocker_blob","identifiant_blob":"blob-)" + id +
                   R"(","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
                   R"("taille_octets":)" +
                   std::to_string(1048576 + i) + R"(,"chemin_relatif":"vault://blob-)" + id +
                   R"(","urgent":false,"note":null})";
        },
        ",", "]}");
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

std::vector<Shape> shapes() {
    return {
        {"plain answer (reference)", plain_document},
        {"[{},{},...]",
         [](std::size_t bytes) {
             return repeated(bytes, "[", [](std::size_t) { return std::string("{}"); }, ",", "]");
         }},
        {"[[],[],...]",
         [](std::size_t bytes) {
             return repeated(bytes, "[", [](std::size_t) { return std::string("[]"); }, ",", "]");
         }},
        {"[0,0,...]",
         [](std::size_t bytes) {
             return repeated(bytes, "[", [](std::size_t) { return std::string("0"); }, ",", "]");
         }},
        {"{\"0\":0,\"1\":0,...}",
         [](std::size_t bytes) {
             return repeated(
                 bytes, "{", [](std::size_t i) { return '"' + std::to_string(i) + "\":0"; }, ",",
                 "}");
         }},
        {"{\"k\":0,\"k\":0,...}",
         [](std::size_t bytes) {
             return repeated(bytes, "{", [](std::size_t) { return std::string("\"k\":0"); }, ",",
                             "}");
         }},
        {"nested 64 deep, repeated",
         [](std::size_t bytes) {
             const std::string item = std::string(63, '[') + std::string(63, ']');
             return repeated(bytes, "[", [&](std::size_t) { return item; }, ",", "]");
         }},
        {"[[[[... past the limit",
         [](std::size_t bytes) { return std::string(bytes / 2, '[') + std::string(bytes / 2, ']'); }},
        {"one long string",
         [](std::size_t bytes) { return "[\"" + std::string(bytes - 4, 'a') + "\"]"; }},
        {"one long escaped string",
         [](std::size_t bytes) {
             return repeated(bytes, "[\"", [](std::size_t) { return std::string("\\u00e9"); }, "",
                             "\"]");
         }},
        {"one long number",
         [](std::size_t bytes) { return "[1" + std::string(bytes - 3, '0') + "]"; }},
    };
}

// The depth-limited parse the node used before.
Json old_parse(const std::string& text) {
    constexpr int kMaxDepth = 64;
    auto limit_depth = [](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth)
            throw std::runtime_error("too deep");
        return true;
    };
    return Json::parse(text, limit_depth);
}

Json answer_parse(const std::string& text) {
    support::http::Response response;
    response.body = text;
    return response.json();
}

Json unbounded_parse(const std::string& text) {
    return support::parse_json(text);
}

// Best time over a few runs of parsing `text` and dropping the tree; a refusal counts as done.
double best_seconds(const std::string& text, Json (*parse)(const std::string&), int runs) {
    double best = 1e30;
    for (int run = 0; run < runs; ++run) {
        // Processor time of this (single-threaded) process: waiting for a processor that
        // other programs hold does not count.
        const std::clock_t start = std::clock();
        try {
            const Json tree = parse(text);
            sink = tree.size();
        } catch (const std::exception&) {
            sink = 0;
        }
        best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    return best;
}

}  // namespace

int main() {
    const std::vector<Shape> all = shapes();

    std::printf("Linear parse, %zu MiB each (best of %d):\n", kAnswerBytes >> 20, kRuns);
    std::printf("%-28s %12s %8s %14s %8s\n", "shape", "answer ms", "ratio", "no bound ms",
                "ratio");
    const std::string plain = all.front().make(kAnswerBytes);
    const double reference = best_seconds(plain, answer_parse, kRuns);
    const double unbounded_reference = best_seconds(plain, unbounded_parse, kRuns);
    double worst = 0;
    for (const Shape& shape : all) {
        const bool is_reference = &shape == &all.front();
        const std::string text = is_reference ? std::string() : shape.make(kAnswerBytes);
        const double took = is_reference ? reference : best_seconds(text, answer_parse, kRuns);
        const double unbounded =
            is_reference ? unbounded_reference : best_seconds(text, unbounded_parse, kRuns);
        worst = std::max(worst, took / reference);
        std::printf("%-28s %12.1f %8.2f %14.1f %8.2f\n", shape.name, took * 1e3, took / reference,
                    unbounded * 1e3, unbounded / unbounded_reference);
        std::fflush(stdout);
    }
    std::printf("worst answer ratio %.2f (target <= 2)\n\n", worst);

    std::printf("Depth-limited library parse used before (best of 1; size doubled from 64 KiB\n"
                "while the predicted time stays under %.0f s):\n",
                kOldParseBoundSeconds);
    std::printf("%-28s %10s %10s %12s %12s\n", "shape", "KiB", "ms", "plain ms", "ratio");
    for (const Shape& shape : all) {
        std::size_t size = 64 * 1024;
        double took = best_seconds(shape.make(size), old_parse, 1);
        while (size < kAnswerBytes) {
            // Predicted as quadratic: the worst the shapes above show.
            if (took * 4 > kOldParseBoundSeconds)
                break;
            size *= 2;
            took = best_seconds(shape.make(size), old_parse, 1);
        }
        const double plain_took = best_seconds(plain_document(size), old_parse, 1);
        std::printf("%-28s %10zu %10.1f %12.1f %12.2f\n", shape.name, size >> 10, took * 1e3,
                    plain_took * 1e3, took / plain_took);
        std::fflush(stdout);
    }
    return 0;
}
