// Package selection across the three manifest shapes, and package entry normalisation.
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace updater {
namespace {

// The cases rely on the normalised keys of these two: AMD64 gives windows-x86_64 and aarch64 gives
// linux-arm64, so the manifests below use those spellings.
const PlatformDescriptor kWindows = platform_descriptor_for("Windows", "AMD64");
const PlatformDescriptor kLinuxArm = platform_descriptor_for("Linux", "aarch64");

// One manifest, one platform and the URL that must win. The label is also turned into the test's
// name, so two labels must not become equal once their punctuation is replaced.
struct SelectionCase {
    std::string label;
    std::string manifest;
    PlatformDescriptor platform;
    std::string expected_url;  // empty: the normalisation error
};

class ManifestSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(ManifestSelection, PicksTheEntryForThePlatform) {
    const SelectionCase& c = GetParam();
    const Json manifest = Json::parse(c.manifest);
    // An empty expected URL chooses the failure branch, so a row cannot expect an entry whose URL
    // is empty.
    if (c.expected_url.empty()) {
        try {
            _select_package_from_manifest(manifest, c.platform);
            FAIL() << c.label << ": an entry was selected";
        } catch (const ManifestError& error) {
            // The text is compared as well as the type, because a ManifestError is also thrown for
            // a bad size.
            EXPECT_EQ(error.what(), NO_PACKAGE_URL_MESSAGE) << c.label;
        }
        // Without this return the call below would run for a failing row too and throw out of the
        // test.
        return;
    }
    EXPECT_EQ(_select_package_from_manifest(manifest, c.platform).package_url, c.expected_url)
        << c.label;
}

// Together the rows pin down the search order: exact key, system name and default in the map, then
// artifacts in list order, then the top-level URL. The first row offers K, W and D and gets K;
// without the exact key it is W. The first object found settles the result, even if it has no URL.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ManifestSelection,
    ::testing::Values(
        SelectionCase{"exact key first",
                      R"({"packages": {"default": {"url": "D"}, "windows": {"url": "W"},
                                       "windows-x86_64": {"url": "K"}}})",
                      kWindows, "K"},
        SelectionCase{"system name before default",
                      R"({"packages": {"default": {"url": "D"}, "windows": {"url": "W"}}})",
                      kWindows, "W"},
        SelectionCase{"default last",
                      R"({"packages": {"linux": {"url": "L"}, "default": {"url": "D"}}})", kWindows,
                      "D"},
        SelectionCase{"keys in mixed case are not found",
                      R"({"packages": {"Windows-x86_64": {"url": "M"}, "WINDOWS": {"url": "M"}},
                          "artifacts": [{"os": "windows", "url": "A"}]})",
                      kWindows, "A"},
        SelectionCase{"mixed-case keys fall through to the flat shape",
                      R"({"packages": {"Windows-x86_64": {"url": "M"}}, "url": "F"})", kWindows,
                      "F"},
        SelectionCase{"a value that is not an object is passed over",
                      R"({"packages": {"windows-x86_64": "K", "windows": {"url": "W"}}})", kWindows,
                      "W"},
        SelectionCase{"an entry without URL fails even with a fitting artifact",
                      R"({"packages": {"windows": {"sha256": "ab"}},
                          "artifacts": [{"os": "windows", "url": "A"}], "url": "F"})",
                      kWindows, ""},
        SelectionCase{"an empty packages map gives way to platforms",
                      R"({"packages": {}, "platforms": {"linux-arm64": {"url": "P"}}})", kLinuxArm,
                      "P"},
        SelectionCase{"a packages list is no map, and platforms is not read",
                      R"({"packages": [{"url": "X"}], "platforms": {"linux-arm64": {"url": "P"}},
                          "url": "F"})",
                      kLinuxArm, "F"},
        SelectionCase{"artifact order decides, any before exact",
                      R"({"artifacts": [{"os": "any", "url": "ANY"},
                                        {"os": "windows", "arch": "x86_64", "url": "EXACT"}]})",
                      kWindows, "ANY"},
        SelectionCase{"artifact labels are trimmed and lower-cased",
                      R"({"artifacts": [{"os": "linux", "arch": "x86_64", "url": "NO"},
                                        {"os": " Windows ", "arch": "X86_64", "url": "W"}]})",
                      kWindows, "W"},
        SelectionCase{"empty or absent labels fit every machine",
                      R"({"artifacts": [7, "x", {"os": "", "url": "E"}]})", kLinuxArm, "E"},
        SelectionCase{"an artifact of another machine type does not fit",
                      R"({"artifacts": [{"os": "linux", "arch": "x86_64", "url": "NO"}],
                          "download_url": "F"})",
                      kLinuxArm, "F"},
        SelectionCase{"a flat manifest without URL fails",
                      R"({"artifacts": [{"os": "darwin", "url": "NO"}], "version": "1.2.0"})",
                      kLinuxArm, ""}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, and names must be unique
        // within the suite. "exact key first" becomes exact_key_first.
        std::string name;
        for (char c : info.param.label) {
            // The cast matters because isalnum is undefined for a negative char, which a non-ASCII
            // label could hold.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(PackageEntryNormalisation, TakesTheFirstPresentValueOfEachField) {
    // The empty url and the null download_url are both passed over, so package_url supplies the
    // value. In the same way the number 0 in sha256 counts as absent and checksum_sha256 is used.
    const PackageEntry entry = _normalize_package_entry(Json::parse(R"({
        "url": "", "download_url": null, "package_url": " https://h/p.zip ",
        "sha256": 0, "checksum_sha256": "  ABCdef  ",
        "format": " TAR.GZ ", "version": " 1.2.0 "})"));
    EXPECT_EQ(entry.package_url, " https://h/p.zip ");  // the URL is not trimmed
    EXPECT_EQ(entry.sha256, "ABCdef");                  // trimmed, case unchanged
    EXPECT_EQ(entry.format, "tar.gz");
    EXPECT_EQ(entry.version, "1.2.0");
}

TEST(PackageEntryNormalisation, DefaultsAndNumbersAsText) {
    // A number is accepted where text is expected and is written out in decimal: 42 becomes "42"
    // and 2 becomes "2".
    const PackageEntry entry =
        _normalize_package_entry(Json::parse(R"({"url": 42, "sha256": "   ", "version": 2})"));
    EXPECT_EQ(entry.package_url, "42");
    EXPECT_EQ(entry.sha256, std::nullopt);  // trims to nothing: absent
    // With no format in the entry, zip is assumed.
    EXPECT_EQ(entry.format, "zip");
    EXPECT_EQ(entry.version, "2");
}

TEST(PackageEntryNormalisation, TheAnnouncedSizeIsAWholeNumberOfBytes) {
    // The value is pasted into the JSON as it stands, so it must be a complete JSON token: 12
    // gives a number, while a string brings its own quotes. The URL is there so that a failure can
    // only come from the size.
    const auto size_of = [](const std::string& value) {
        return _normalize_package_entry(Json::parse(R"({"url": "u", "size": )" + value + "}")).size;
    };
    EXPECT_EQ(size_of("1048576"), 1048576u);
    // Digits in a string count as a size once the surrounding spaces are trimmed.
    EXPECT_EQ(size_of(R"(" 2048 ")"), 2048u);
    EXPECT_EQ(size_of("0"), std::nullopt);  // empty: not announced
    EXPECT_EQ(size_of(R"("0")"), std::nullopt);
    EXPECT_EQ(size_of("null"), std::nullopt);
    // A missing field gives the same result as null or zero.
    EXPECT_EQ(_normalize_package_entry(Json::parse(R"({"url": "u"})")).size, std::nullopt);
    // Anything present but not a whole number is an error, not an unknown size: a sign, a
    // fraction, a unit, a hexadecimal prefix, another JSON type, or digits beyond the 64-bit
    // range.
    for (const std::string invalid :
         {"-1", "1.5", R"("12 Mo")", R"("0x10")", "[1]", "true", R"("99999999999999999999999")"}) {
        try {
            size_of(invalid);
            // ADD_FAILURE lets the loop go on to the remaining values, where FAIL would end the
            // test at the first one.
            ADD_FAILURE() << invalid << " was read as a size";
        } catch (const ManifestError& error) {
            EXPECT_EQ(error.what(), INVALID_SIZE_MESSAGE) << invalid;
        }
    }
}

}  // namespace
}  // namespace updater
