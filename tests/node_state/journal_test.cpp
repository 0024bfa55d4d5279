#include "node_state/journal.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "node_state/state_store.hpp"
#include "support/log_line.hpp"
#include "updater/update_log.hpp"

namespace tunnel_client {
namespace {

class Journal : public ::testing::Test {
protected:
    void SetUp() override { clear_logs(); }
};

TEST_F(Journal, EmptyRingReadsAsPlaceholder) {
    auto entries = read_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (support::LogEntry{"", "INFO", "SYSTEM", "Aucun log disponible.",
                                             "Aucun log disponible."}));
    append_log("x");
    clear_logs();
    EXPECT_EQ(read_logs()[0].message, "Aucun log disponible.");
}

TEST_F(Journal, LineFormatAndUpperCasing) {
    append_log("Tâche terminée", "warning", "task");
    auto lines = journal_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[WARNING\] \[TASK\] Tâche terminée\n)")))
        << lines[0];
    auto entry = read_logs()[0];
    EXPECT_EQ(entry.level, "WARNING");
    EXPECT_EQ(entry.channel, "TASK");
    EXPECT_EQ(entry.message, "Tâche terminée");
    EXPECT_EQ(entry.raw + "\n", lines[0]);
    append_log("defaults");
    EXPECT_NE(journal_lines().back().find("] [INFO] [SYSTEM] defaults"), std::string::npos);
}

TEST_F(Journal, RingKeepsTheNewest300) {
    for (int i = 1; i <= 301; ++i) {
        append_log("entry " + std::to_string(i));
    }
    auto lines = journal_lines();
    ASSERT_EQ(lines.size(), 300u);
    EXPECT_NE(lines.front().find("] entry 2\n"), std::string::npos);
    auto entries = read_logs();
    ASSERT_EQ(entries.size(), 40u);
    EXPECT_EQ(entries.front().message, "entry 301");
    EXPECT_EQ(entries.back().message, "entry 262");
    EXPECT_EQ(read_logs(1000).size(), 300u);
}

TEST_F(Journal, ConcurrentAppendsAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                append_log("line", "INFO", "TASK");
                (void)read_logs(5);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(journal_lines().size(), 200u);
}

struct ParseCase {
    const char* name;
    std::string line;
    support::LogEntry expected;
};

class ParseLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLine, Splits) { EXPECT_EQ(support::parse_log_line(GetParam().line), GetParam().expected); }

support::LogEntry fallback(const std::string& raw) { return {"", "INFO", "SYSTEM", raw, raw}; }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseLine,
    ::testing::Values(
        ParseCase{"plain", "[2026-01-02 03:04:05] [INFO] [SYSTEM] hello\n",
                  {"2026-01-02 03:04:05", "INFO", "SYSTEM", "hello",
                   "[2026-01-02 03:04:05] [INFO] [SYSTEM] hello"}},
        ParseCase{"empty message", "[t] [ERROR] [HEARTBEAT] \n",
                  {"t", "ERROR", "HEARTBEAT", "", "[t] [ERROR] [HEARTBEAT] "}},
        ParseCase{"leading blanks dropped, trailing feeds dropped", "[t] [INFO] [TASK]    \t x y \n\n\n",
                  {"t", "INFO", "TASK", "x y ", "[t] [INFO] [TASK]    \t x y "}},
        ParseCase{"underscore channel, wide blanks", "[t]\t[WARNING]  [MY_CHAN] m",
                  {"t", "WARNING", "MY_CHAN", "m", "[t]\t[WARNING]  [MY_CHAN] m"}},
        ParseCase{"embedded line break", "[t] [INFO] [SYSTEM] a\nb\n",
                  fallback("[t] [INFO] [SYSTEM] a\nb")},
        ParseCase{"lower-case level", "[t] [info] [SYSTEM] m", fallback("[t] [info] [SYSTEM] m")},
        ParseCase{"lower-case channel", "[t] [INFO] [task] m", fallback("[t] [INFO] [task] m")},
        ParseCase{"digit in level", "[t] [INFO2] [TASK] m", fallback("[t] [INFO2] [TASK] m")},
        ParseCase{"accented channel", "[t] [INFO] [TÂCHE] m", fallback("[t] [INFO] [TÂCHE] m")},
        ParseCase{"no blank before message", "[t] [INFO] [TASK]m", fallback("[t] [INFO] [TASK]m")},
        ParseCase{"empty timestamp", "[] [INFO] [TASK] m", fallback("[] [INFO] [TASK] m")},
        ParseCase{"leading blank before line", " [t] [INFO] [TASK] m", fallback(" [t] [INFO] [TASK] m")},
        ParseCase{"not a journal line", "plain text", fallback("plain text")},
        ParseCase{"unclosed bracket", "[t [INFO", fallback("[t [INFO")}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(ParseLineScale, OneMebibyteMessagesParseInOnePass) {
    std::string message(1 << 20, 'a');
    auto entry = support::parse_log_line("[t] [INFO] [TASK] " + message + "\n");
    EXPECT_EQ(entry.message.size(), message.size());
    std::string broken = "[t] [INFO] [TASK] " + message + "\n" + message;
    EXPECT_EQ(support::parse_log_line(broken).level, "INFO");
    EXPECT_EQ(support::parse_log_line(broken).message, broken);
    std::string brackets = "[" + std::string(1 << 20, '[');
    EXPECT_EQ(support::parse_log_line(brackets).raw, brackets);
    std::string blanks = "[t] [INFO] [TASK]" + std::string(1 << 20, ' ');
    EXPECT_EQ(support::parse_log_line(blanks).message, "");
}

TEST(UpdateLogTwin, WritesToItsStreamNotToTheRing) {
    clear_logs();
    std::ostringstream out;
    updater::set_update_log_stream(&out);
    updater::_append_log("Mise à jour appliquée.");
    updater::_append_log("échec", "error", "update");
    updater::set_update_log_stream(nullptr);
    std::string text = out.str();
    EXPECT_NE(text.find("] [INFO] [UPDATE] Mise à jour appliquée.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] [ERROR] [UPDATE] échec\n"), std::string::npos) << text;
    EXPECT_TRUE(journal_lines().empty());
}

}  // namespace
}  // namespace tunnel_client

namespace tunnel_client {
namespace {

TEST(JournalBounds, LongMessagesAreCutWithoutSplittingACharacter) {
    clear_logs();
    std::string message = "é" + std::string(70 * 1024, 'x');
    append_log(message);
    auto entry = read_logs(1)[0];
    EXPECT_LE(entry.message.size(), 64u * 1024);
    EXPECT_GT(entry.message.size(), 60u * 1024);
    EXPECT_EQ(entry.message.rfind("é", 0), 0u);

    std::string accents;
    while (accents.size() < 64 * 1024 + 10) accents += "é";
    append_log(accents);
    std::string stored = read_logs(1)[0].message;
    EXPECT_EQ(stored.size() % 2, 0u) << "a two-byte character was cut in half";
}

}  // namespace
}  // namespace tunnel_client
