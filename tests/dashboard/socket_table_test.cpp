// Reading the kernel's socket tables: rows of /proc/net/tcp and /proc/net/tcp6 (fixture lines
// as a little-endian machine prints them), lines that are not rows, and the search for the row
// of one connection in the right direction.
#include "server_config_web/socket_table.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server_config_web/request_guard.hpp"

namespace server_config_web {
namespace {

// Checks the steps from a line of a socket table to a decision on a request: parsing a line into a
// row, finding the row of one connection by its two ends, then refusing or accepting by host,
// account, origin and content type. at() builds the expected addresses with socket_address(),
// which is itself under test, so the row and search tests lean on NumericAddressesInTheirIpv6Form.
// When an address does not parse, at() records a failure and returns a default address, so the
// test goes on. The tests that read fixture lines run only on little-endian machines; the others
// need no table and run anywhere.
SocketAddress at(const char* address, int port) {
    const auto parsed = socket_address(address, port);
    EXPECT_TRUE(parsed.has_value()) << address;
    return parsed.value_or(SocketAddress{});
}

class LittleEndianFixtures : public ::testing::Test {
  protected:
    void SetUp() override {
        if constexpr (std::endian::native != std::endian::little) {
            GTEST_SKIP() << "the fixture lines are those of a little-endian machine";
        }
    }
};

// An empty expected value means that the line must be rejected; what only names the case in a
// failure message.
struct RowCase {
    const char* what;
    std::string line;
    std::optional<SocketTableRow> expected;
};

TEST_F(LittleEndianFixtures, RowsAndLinesThatAreNotRows) {
    const std::vector<RowCase> cases = {
        {"tcp heading",
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         std::nullopt},
        {"tcp6 heading",
         "  sl  local_address                         remote_address                        st "
         "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
         std::nullopt},
        {"IPv4 client to the dashboard",
         "   2: 0100007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  1000"
         "        0 73598 1 00000000ccf4e7d4 20 0 0 10 -1",
         SocketTableRow{at("127.0.0.1", 46580), at("127.0.0.1", 5040), 1, 1000, 73598}},
        {"IPv4 listener",
         "   0: 0100007F:13B0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0"
         "        0 282 1 00000000bf76e46d 100 0 0 10 0",
         SocketTableRow{at("127.0.0.1", 5040), at("0.0.0.0", 0), 10, 0, 282}},
        {"IPv4 in time-wait: no owner left",
         "  14: 0100007F:D2F0 0100007F:13B0 06 00000000:00000000 03:00001770 00000000     0"
         "        0 0 3 0000000000000000",
         SocketTableRow{at("127.0.0.1", 54000), at("127.0.0.1", 5040), 6, 0, 0}},
        {"a high user id and another loopback address",
         "   3: 0200007F:0050 0A0B0C7F:FFFF 01 00000000:00000000 00:00000000 00000000 "
         "4294967294        0 18446744073709551615 1 0000000000000000 20 0 0 10 -1",
         SocketTableRow{at("127.0.0.2", 80), at("127.12.11.10", 65535), 1, 4294967294u,
                        18446744073709551615ull}},
        {"IPv6 client to an IPv4-mapped dashboard",
         "   1: 0000000000000000FFFF00000100007F:B5F4 0000000000000000FFFF00000100007F:13B0 01 "
         "00000000:00000000 00:00000000 00000000 65534        0 73597 2 000000005b8f5da1 20 0 "
         "0 10 -1",
         SocketTableRow{at("127.0.0.1", 46580), at("::ffff:127.0.0.1", 5040), 1, 65534, 73597}},
        {"IPv6 loopback",
         "   2: 00000000000000000000000001000000:C2A4 00000000000000000000000001000000:9F9B 01 "
         "00000000:00000000 00:00000000 00000000     0        0 73600 2 000000007d172d40 20 0 "
         "0 10 -1",
         SocketTableRow{at("::1", 49828), at("::1", 40859), 1, 0, 73600}},
        {"IPv6 global address",
         "   5: B80D0120000000000000000001000000:01BB 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000   106        0 9001 1 0000000000000000 100 0 "
         "0 10 0",
         SocketTableRow{at("2001:db8::1", 443), at("::", 0), 10, 106, 9001}},
        {"cut before the inode",
         "   2: 0100007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  1000",
         std::nullopt},
        {"not a hexadecimal address",
         "   2: 0100007G:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  1000"
         "        0 73598 1",
         std::nullopt},
        {"address of six digits",
         "   2: 00007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  1000"
         "        0 73598 1",
         std::nullopt},
        {"port of five digits",
         "   2: 0100007F:1B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  1000"
         "        0 73598 1",
         std::nullopt},
        {"negative user id",
         "   2: 0100007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  -1"
         "        0 73598 1",
         std::nullopt},
        {"user id beyond 32 bits",
         "   2: 0100007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  "
         "4294967296        0 73598 1",
         std::nullopt},
        {"no slot number",
         "0100007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  1000        0 "
         "73598 1 0",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto row = parse_socket_table_line(c.line);
        // Must be an ASSERT: once both sides agree, a parsed row guarantees that c.expected holds
        // a value to dereference below.
        ASSERT_EQ(row.has_value(), c.expected.has_value());
        if (row) {
            EXPECT_TRUE(row->local == c.expected->local);
            // Equality of addresses already includes the port; this separate check makes a failure
            // print the two numbers.
            EXPECT_EQ(row->local.port, c.expected->local.port);
            EXPECT_TRUE(row->remote == c.expected->remote);
            EXPECT_EQ(row->state, c.expected->state);
            EXPECT_EQ(row->uid, c.expected->uid);
            EXPECT_EQ(row->inode, c.expected->inode);
        }
    }
}

TEST(SocketAddress, NumericAddressesInTheirIpv6Form) {
    // An IPv4 address equals its IPv4-mapped IPv6 form, so an end read from the tcp table and one
    // read from tcp6 can be compared directly.
    EXPECT_TRUE(at("127.0.0.1", 5040) == at("::ffff:127.0.0.1", 5040));
    EXPECT_FALSE(at("127.0.0.1", 5040) == at("127.0.0.1", 5041));
    EXPECT_FALSE(at("127.0.0.1", 5040) == at("::1", 5040));
    // Names are not resolved, ports outside 0 to 65535 are refused, and the address must come
    // without a port or brackets. Port 0 itself is valid: the listener rows use it for their
    // remote end.
    for (const auto& [address, port] : std::vector<std::pair<const char*, int>>{
             {"localhost", 5040}, {"", 5040}, {"127.0.0.1", -1}, {"127.0.0.1", 65536},
             {"127.0.0.1:5040", 5040}, {"[::1]", 5040}}) {
        SCOPED_TRACE(std::string(address) + " port " + std::to_string(port));
        EXPECT_FALSE(socket_address(address, port).has_value());
    }
}

TEST_F(LittleEndianFixtures, TheSearchFindsTheClientEndNotTheAcceptedOne) {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place; the path is then read back from it.
    char pattern[] = "/tmp/qvix-socket-table-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto table = dir / "tcp";
    // The listener, then the dashboard's accepted end (the node's account, root here), then the
    // caller's end (uid 65534), then a later row of the same ends that must not be reached.
    std::ofstream(table)
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode\n"
           "   0: 0100007F:13B0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  "
           "      0 282 1 00000000bf76e46d 100 0 0 10 0\n"
           "   1: 0100007F:13B0 0100007F:B5F4 01 00000000:00000000 00:00000000 00000000     0  "
           "      0 73598 1 00000000ccf4e7d4 20 0 0 10 -1\n"
           "   2: 0100007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000 65534  "
           "      0 73597 1 00000000ccf4e7d4 20 0 0 10 -1\n"
           "   3: 0100007F:B5F4 0100007F:13B0 01 00000000:00000000 00:00000000 00000000  1234  "
           "      0 99999 1 00000000ccf4e7d4 20 0 0 10 -1\n";

    const auto caller = find_socket_row(table, at("127.0.0.1", 46580), at("127.0.0.1", 5040));
    ASSERT_TRUE(caller.has_value());
    EXPECT_EQ(caller->uid, 65534u);
    EXPECT_EQ(caller->inode, 73597u);

    // Swapping the arguments gives the other row. A caller that mixes up local and remote would
    // thus get the dashboard's own account, uid 0 here, instead of the client's.
    const auto accepted = find_socket_row(table, at("127.0.0.1", 5040), at("127.0.0.1", 46580));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->inode, 73598u);

    // One port off is no match, and the listener's row does not serve as a fallback.
    EXPECT_FALSE(find_socket_row(table, at("127.0.0.1", 46581), at("127.0.0.1", 5040)));
    // A table that cannot be opened gives an empty result, as when no row matches, and does not
    // throw.
    EXPECT_FALSE(find_socket_row(dir / "absent", at("127.0.0.1", 46580), at("127.0.0.1", 5040)));
    std::filesystem::remove_all(dir);
}

TEST(RequestGuardRules, OnlyAnUrlencodedFormIsAForm) {
    // The type must be followed by the end of the text or by a parameter after ";", with a space
    // allowed before it. One more letter, a comma or a leading space makes it something else.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"application/x-www-form-urlencoded", true},
        {"application/x-www-form-urlencoded; charset=UTF-8", true},
        {"application/x-www-form-urlencoded ;charset=utf-8", true},
        {std::nullopt, false},
        {"", false},
        {"multipart/form-data; boundary=x", false},
        {"application/json", false},
        {"text/plain", false},
        {"application/x-www-form-urlencodedx", false},
        {"application/x-www-form-urlencoded,text/plain", false},
        {" application/x-www-form-urlencoded", false},
        // The form reader takes only this spelling; another would be a form without fields.
        {"Application/X-WWW-Form-Urlencoded", false},
    };
    for (const auto& [type, form] : cases) {
        // Keeps a missing header apart from an empty one in the failure message.
        SCOPED_TRACE(type.value_or("(absent)"));
        EXPECT_EQ(is_form_content_type(type), form);
    }
}

// The order is host, account, origin, content type. Several cases are wrong in more than one way
// to prove it: the post from account 1001 also has a text/plain body, yet the answer is
// foreign_account, and the one from another origin has that same body but gives foreign_origin.
TEST(RequestGuardRules, RefusalsComeInTheirOrderAndTheAccountIsLookedUpOnlyWhenNeeded) {
    DashboardAccounts accounts;
    accounts.allowed = {"1000"};
    const auto form = std::optional<std::string>("application/x-www-form-urlencoded");
    // An empty account stands for a lookup that found nobody, and an empty refusal for a request
    // let through. The request's members are filled by position: method, Host, Origin, Referer,
    // Content-Type.
    struct Case {
        const char* what;
        RequestFacts request;
        std::optional<AccountId> account;
        std::optional<Refusal> refusal;
        int lookups;
    };
    const std::vector<Case> cases = {
        {"another host", {"GET", "evil.example:5040", {}, {}, {}}, "1000", Refusal::foreign_host,
         0},
        {"unknown account", {"GET", "127.0.0.1:5040", {}, {}, {}}, std::nullopt,
         Refusal::unknown_account, 1},
        {"another account", {"POST", "127.0.0.1:5040", {}, {}, {"text/plain"}}, "1001",
         Refusal::foreign_account, 1},
        {"another origin", {"POST", "127.0.0.1:5040", {"http://evil.example"}, {}, {"text/plain"}},
         "1000", Refusal::foreign_origin, 1},
        {"not a form", {"POST", "localhost:5040", {}, {}, {"text/plain"}}, "1000",
         Refusal::not_a_form, 1},
        {"a page", {"GET", "127.0.0.1:5040", {}, {}, {}}, "1000", std::nullopt, 1},
        {"a form", {"POST", "127.0.0.1:5040", {"http://127.0.0.1:5040"}, {}, form}, "1000",
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int lookups = 0;
        // The account is passed as a callback so that it is looked up on demand. The counter shows
        // that a wrong Host is refused without a lookup (0) and that the other cases do exactly
        // one, even when a later check refuses.
        const auto refusal = refusal_of(c.request, 5040, accounts, [&] {
            ++lookups;
            return c.account;
        });
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(lookups, c.lookups);
        if (refusal) {
            // Only a body of the wrong type gets 415, since it concerns the format; the four
            // refusals about who is asking, or from where, get 403.
            EXPECT_EQ(refusal_status(*refusal), *refusal == Refusal::not_a_form ? 415 : 403);
        }
    }
}

}  // namespace
}  // namespace server_config_web
