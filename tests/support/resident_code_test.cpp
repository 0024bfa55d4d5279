// After start-up the node pages its own executable's pages out: its resident memory backed by
// files falls, and the code still runs (its pages come back from the file as they are used).
#include "support/resident_code.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/crypto.hpp"

namespace support::resident_code {
namespace {

// RssFile of this process, in KiB (the pages of files mapped in: the executable, libraries).
long resident_file_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssFile:", 0) == 0)
            return std::stol(line.substr(8));
    }
    return -1;
}

TEST(ResidentCode, StartUpPagesOfTheExecutableAreGivenBackAndTheCodeStillRuns) {
#ifndef __linux__
    GTEST_SKIP() << "paged out on Linux only";
#else
    const long before = resident_file_kib();
    ASSERT_GT(before, 0);
    release_start_up_pages();
    const long after = resident_file_kib();
    // This test executable is several MiB, most of it resident after the earlier tests.
    EXPECT_LT(after, before - 1024) << "RssFile " << before << " KiB then " << after << " KiB";
    EXPECT_EQ(crypto::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    release_start_up_pages();  // again: nothing breaks
#endif
}

}  // namespace
}  // namespace support::resident_code
