// Linux, macOS and other Unix systems: the core-file limit, and on Linux the dumpable mark.
#include "support/process_hardening.hpp"

#include <sys/resource.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace support::process_hardening {

void disable_crash_dumps() {
    // Lowering a limit is always allowed; with the hard limit at 0 too, no later call and no
    // started program can raise it again.
    struct rlimit no_core {};
    no_core.rlim_cur = 0;
    no_core.rlim_max = 0;
    ::setrlimit(RLIMIT_CORE, &no_core);
#if defined(__linux__)
    // A core_pattern pipe ("|/usr/lib/...") receives a dump whatever RLIMIT_CORE says; a
    // process that is not dumpable gets none (unless the administrator set suid_dumpable to 2,
    // in which case the dump is readable by root only), and cannot be traced by its user.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace support::process_hardening
