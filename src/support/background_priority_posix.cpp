// The calling thread's lowest priorities on POSIX systems. See background_priority.hpp.
#include "support/background_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace support::background_priority {

namespace {

#if defined(__linux__)
constexpr int LOWEST_NICE = 19;

// From the kernel's ioprio interface (linux/ioprio.h), which the C library does not wrap.
constexpr int IOPRIO_WHO_PROCESS = 1;  // with a thread id: that thread alone
constexpr int IOPRIO_CLASS_IDLE = 3;
constexpr int IOPRIO_CLASS_SHIFT = 13;

long thread_id() {
    return syscall(SYS_gettid);
}
#endif

}  // namespace

Applied lower_current_thread() {
    Applied applied;
#if defined(__linux__)
    // On Linux a thread id names that thread alone, for both calls.
    applied.io = syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(thread_id()),
                         IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT) == 0;
    applied.cpu = setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()), LOWEST_NICE) == 0;
#elif defined(__APPLE__)
    // macOS has no nice of a thread's own: the background quality of service is its lowest
    // processor priority for one thread (it also throttles the thread's I/O), and the
    // throttled I/O policy says the same for the disk explicitly.
    applied.cpu = pthread_set_qos_class_self_np(QOS_CLASS_BACKGROUND, 0) == 0;
    applied.io = setiopolicy_np(IOPOL_TYPE_DISK, IOPOL_SCOPE_THREAD, IOPOL_THROTTLE) == 0;
#endif
    return applied;
}

Applied current_thread() {
    Applied seen;
#if defined(__linux__)
    const long value = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, static_cast<int>(thread_id()));
    seen.io = value >= 0 && (value >> IOPRIO_CLASS_SHIFT) == IOPRIO_CLASS_IDLE;
    errno = 0;
    const int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(thread_id()));
    seen.cpu = errno == 0 && nice_value == LOWEST_NICE;
#elif defined(__APPLE__)
    seen.io = getiopolicy_np(IOPOL_TYPE_DISK, IOPOL_SCOPE_THREAD) == IOPOL_THROTTLE;
    seen.cpu = qos_class_self() == QOS_CLASS_BACKGROUND;
#endif
    return seen;
}

}  // namespace support::background_priority
