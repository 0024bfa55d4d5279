// Linked into the portable Linux release only (cmake/PortableDependencies.cmake), so that its
// executables start on glibc 2.34.
//
// The static C++ runtime of the build machine (GCC 12 on glibc 2.36) calls three functions that
// older C libraries lack: the unwinder asks `_dl_find_object` (glibc 2.35) where a program
// counter's exception tables are, and libstdc++ and libzip draw random bytes with `arc4random`
// and `arc4random_buf` (glibc 2.36). Defined here, in the executable, they are bound at link
// time to these definitions instead of to the C library's newer symbol versions. Each does what
// the C library's does, with calls every supported glibc has: `dl_iterate_phdr` (the
// unwinder's own way before glibc 2.35) and `getrandom` (glibc 2.25).
//
// Thread-safety: all three may run on any thread at once, like the C library's.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

struct ObjectSearch {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
};

// One loaded object: when one of its loaded segments holds the address, fills the result with
// the object's whole mapping and its exception-handling frame header, and stops the walk.
int look_in_object(dl_phdr_info* object, size_t, void* data) {
    auto* search = static_cast<ObjectSearch*>(data);
    bool holds_address = false;
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    const ElfW(Phdr)* frame_header = nullptr;
    for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            const std::uintptr_t low = object->dlpi_addr + segment.p_vaddr;
            const std::uintptr_t high = low + segment.p_memsz;
            holds_address = holds_address || (search->address >= low && search->address < high);
            start = low < start ? low : start;
            end = high > end ? high : end;
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            frame_header = &segment;
        }
    }
    if (!holds_address) {
        return 0;
    }
    // An object without exception tables is found all the same: nothing unwinds through it.
    search->found = frame_header != nullptr;
    if (search->found) {
        std::memset(search->result, 0, sizeof *search->result);
        search->result->dlfo_map_start = reinterpret_cast<void*>(start);
        search->result->dlfo_map_end = reinterpret_cast<void*>(end);
        search->result->dlfo_eh_frame =
            reinterpret_cast<void*>(object->dlpi_addr + frame_header->p_vaddr);
    }
    return 1;
}

// Fills `size` bytes from the kernel's random source; like the C library's arc4random, never
// fails (a kernel without getrandom cannot run this program at all).
void random_bytes(void* buffer, size_t size) {
    auto* next = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(next, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            abort();
        }
        next += got;
        size -= static_cast<size_t>(got);
    }
}

}  // namespace

extern "C" {

int _dl_find_object(void* address, dl_find_object* result) noexcept {
    ObjectSearch search{reinterpret_cast<std::uintptr_t>(address), result, false};
    dl_iterate_phdr(look_in_object, &search);
    return search.found ? 0 : -1;
}

uint32_t arc4random() noexcept {
    uint32_t value;
    random_bytes(&value, sizeof value);
    return value;
}

void arc4random_buf(void* buffer, size_t size) noexcept {
    random_bytes(buffer, size);
}

uint32_t arc4random_uniform(uint32_t upper_bound) noexcept {
    if (upper_bound < 2) {
        return 0;
    }
    // Values below 2^32 mod upper_bound would make the low results likelier: drawn again.
    const uint32_t floor = static_cast<uint32_t>(-upper_bound) % upper_bound;
    for (;;) {
        const uint32_t value = arc4random();
        if (value >= floor) {
            return value % upper_bound;
        }
    }
}

}  // extern "C"
