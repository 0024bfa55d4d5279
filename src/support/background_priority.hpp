// The lowest I/O and processor priority the system offers, for the calling thread alone: for
// background work (the vault's audit) that must give way to everything else on the machine.
//
// Linux: the idle I/O class (ioprio_set, IOPRIO_CLASS_IDLE, for this thread) and nice 19 for
// this thread (setpriority on its thread id). macOS: the background quality of service for
// this thread (pthread_set_qos_class_self_np, QOS_CLASS_BACKGROUND) and its I/O policy
// throttled (setiopolicy_np, IOPOL_THROTTLE). Windows: THREAD_MODE_BACKGROUND_BEGIN (very low I/O and memory priority, idle
// processor priority).
//
// Thread-safety: changes the calling thread only.
#pragma once

#include <string>

namespace support::background_priority {

struct Applied {
    bool io = false;   // the lowest I/O priority was taken
    bool cpu = false;  // the lowest processor priority was taken
};

// Lowers the calling thread's priorities; what could not be lowered stays as it was.
Applied lower_current_thread();

// The calling thread's priorities as the system reports them, for tests: whether its I/O
// priority is the idle (or background) class and whether its processor priority is the lowest.
Applied current_thread();

}  // namespace support::background_priority
