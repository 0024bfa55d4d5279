// The part of the process operations that is the same on every system: the end hook.
#include <cstdlib>
#include <mutex>
#include <utility>

#include "updater/process.hpp"

namespace updater {

namespace {

std::mutex end_hook_lock;
std::function<void(int)>& end_hook() {
    static std::function<void(int)> hook;
    return hook;
}

}  // namespace

void end_process_now(int status) {
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> guard(end_hook_lock);
        hook = end_hook();
    }
    if (hook) {
        hook(status);
        return;
    }
    // _Exit runs no exit handlers and no static destructors: the dashboard's threads are cut
    // off where they stand, which is what the update wants (the helper takes over).
    std::_Exit(status);
}

void set_process_end_hook(std::function<void(int status)> hook) {
    std::lock_guard<std::mutex> guard(end_hook_lock);
    end_hook() = std::move(hook);
}

}  // namespace updater
