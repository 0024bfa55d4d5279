// Counts the file-system calls the whole process makes: this test executable defines the C
// library's open, stat and directory-reading functions itself (fs_call_counter.cpp), so every
// call to them, from the node's code, the C++ library or SQLite, is counted before it goes on
// to the C library's own.
#pragma once

#include <cstdint>

namespace pass_cost {

struct FsCalls {
    std::uint64_t opens = 0;            // open, openat and their kin
    std::uint64_t stats = 0;            // stat, lstat, fstatat, statx and their kin
    std::uint64_t directory_reads = 0;  // opendir, fdopendir, readdir
    std::uint64_t total() const { return opens + stats + directory_reads; }
};

// The counts since the process started.
FsCalls fs_calls_so_far();

inline FsCalls operator-(const FsCalls& after, const FsCalls& before) {
    return {after.opens - before.opens, after.stats - before.stats,
            after.directory_reads - before.directory_reads};
}

}  // namespace pass_cost
