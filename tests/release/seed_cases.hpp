// The install directories that seeding a release over them must meet, shared by the Debian
// package's rule (packaging/debian/seed-install-dir) and the container image's init, which
// must behave alike: never put an older node over the one an automatic update installed,
// never touch an unfinished apply. The release being seeded is 1.2.0.
#pragma once

namespace release_test {

struct SeedCase {
    const char* name;
    const char* installed;  // the installed node's version line; nullptr: no node there
    bool apply_unfinished;  // an update's .quarvix-update folder is there
    bool seeded;            // the release is copied in
    const char* says;       // part of the line the seeding prints
};

inline constexpr SeedCase kSeedCases[] = {
    {"absent", nullptr, false, true, "version 1.2.0 copiée"},
    {"older", "quarvix-server version 1.1.9", false, true, "remplace la 1.1.9"},
    {"without_version_line", "an older node", false, true, "version 1.2.0 copiée"},
    {"same", "quarvix-server version 1.2.0", false, false, ""},
    {"newer_by_number", "quarvix-server version 1.10.0", false, false,
     "la version 1.10.0, installée par la mise à jour automatique, est conservée"},
    {"apply_unfinished", "quarvix-server version 1.1.9", true, false,
     "mise à jour automatique inachevée"},
    {"apply_unfinished_no_node", nullptr, true, false, "mise à jour automatique inachevée"},
};

}  // namespace release_test
