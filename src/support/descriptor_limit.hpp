// The number of files and connections the process may hold open at once.
//
// Many systems start programs with a low soft limit (1 024) under a much higher hard one. The
// node's listeners cap their connections well below either (server_config_web's listener
// limits), so the descriptors the node needs for its vault, its platform connection and its
// own files are never taken by callers; raising the soft limit to the hard one at start adds
// room for everything else. Nothing in the node waits on descriptors with select(), which
// could not see one numbered beyond 1 023.
//
// Windows has no such limit: nothing is done there.
//
// Never throws. Thread-safety: meant to run once, early in main().
#pragma once

#include <cstdint>

namespace support {

// Raises the soft limit to the hard one; returns the soft limit in force afterwards (0 where
// the system has none or does not tell).
std::uint64_t raise_descriptor_limit();

}  // namespace support
