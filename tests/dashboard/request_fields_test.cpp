// What a dashboard request carries once decoded: query parameters and urlencoded form fields,
// always UTF-8. A byte sequence no browser sends (a raw byte, "%FF", a cut or overlong
// sequence, a surrogate) becomes U+FFFD, so that a pairing code typed that way still reaches the
// platform instead of breaking every heartbeat that carries it.
#include "server_config_web/request_fields.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dashboard_fixture.hpp"
#include "flash_location.hpp"
#include "server_config_web/actions.hpp"

namespace server_config_web {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

httplib::Request form_request(const std::string& body, const std::string& content_type =
                                                           "application/x-www-form-urlencoded") {
    httplib::Request request;
    request.method = "POST";
    request.body = body;
    request.set_header("Content-Type", content_type);
    return request;
}

struct DecodingCase {
    std::string encoded;  // the value as the body carries it
    std::string decoded;
};

void PrintTo(const DecodingCase& c, std::ostream* out) {
    *out << '"' << c.encoded << '"';
}

class FormValueDecoding : public ::testing::TestWithParam<DecodingCase> {};

TEST_P(FormValueDecoding, ComesOutAsUtf8) {
    const DecodingCase& c = GetParam();
    const FormFields fields = form_fields(form_request("comment=" + c.encoded));
    ASSERT_EQ(fields.count("comment"), 1u) << c.encoded;
    EXPECT_EQ(fields.find("comment")->second, c.decoded) << c.encoded;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormValueDecoding,
    ::testing::Values(
        DecodingCase{"N%C5%93ud+Lyon", "N\xC5\x93ud Lyon"},              // UTF-8 kept as sent
        DecodingCase{"%F0%9F%92%BE+disque", "\xF0\x9F\x92\xBE disque"},  // four-byte character
        DecodingCase{"abc%FF", std::string("abc") + kReplacement},
        DecodingCase{"abc\xE9", std::string("abc") + kReplacement},        // a raw Latin-1 byte
        DecodingCase{"caf%C3", std::string("caf") + kReplacement},         // a cut sequence
        DecodingCase{"%F0%9F%92x", std::string(kReplacement) + "x"},       // one mark for the part
        DecodingCase{"%C0%AF", std::string(kReplacement) + kReplacement},  // overlong "/"
        DecodingCase{"%ED%A0%80",  // a surrogate: no maximal part longer than one byte
                     std::string(kReplacement) + kReplacement + kReplacement}));

TEST(FormFields, NamesAreDecodedAlikeAndOnlyUrlencodedBodiesCount) {
    const FormFields fields = form_fields(form_request("n%FFm=1&clear_logs=1&clear_logs=0"));
    EXPECT_EQ(fields.count(std::string("n") + kReplacement + "m"), 1u);
    EXPECT_EQ(fields.find("clear_logs")->second, "1");  // a repeated name keeps its first value

    EXPECT_EQ(form_fields(
                  form_request("clear_logs=1", "application/x-www-form-urlencoded; charset=UTF-8"))
                  .count("clear_logs"),
              1u);
    EXPECT_TRUE(form_fields(form_request("clear_logs=1", "text/plain")).empty());
    EXPECT_TRUE(form_fields(form_request("clear_logs=1", "multipart/form-data")).empty());
}

TEST(QueryParameters, FirstValueDecodedAsUtf8OrNothing) {
    httplib::Request request;
    httplib::detail::parse_query_text("ok=Enregistr%E9&ok=second&tab=logs&level=", request.params);
    EXPECT_EQ(query_parameter(request, "ok"), std::string("Enregistr") + kReplacement);
    EXPECT_EQ(query_parameter(request, "tab"), "logs");
    EXPECT_EQ(query_parameter(request, "level"), "");
    EXPECT_EQ(query_parameter(request, "missing"), std::nullopt);
}

class PairingCodeDecoding : public testing::DashboardFixture {};

TEST_F(PairingCodeDecoding, ACodeThatIsNotUtf8StillReachesThePlatform) {
    // The probe percent-encodes the raw byte: the body carries "pairing_code=abcd%FF".
    auto response = post({{"save_pairing_code", "1"}, {"pairing_code", "abcd\xFF"}});
    ASSERT_TRUE(response) << response.error;
    EXPECT_EQ(testing::outcome_at(response.header("Location")), pairing_outcome(true, ""));
    ASSERT_EQ(sim_->requests_to("/api/servers/heartbeat").size(), 1u);
    EXPECT_EQ(last_body_to("/api/servers/heartbeat")["code_association"],
              std::string("ABCD") + kReplacement);
}

}  // namespace
}  // namespace server_config_web
