// Windows: no crash dialog (which would keep the faulting process, and its memory, waiting),
// and Windows Error Reporting leaves the heap, where the tokens and the vault key live, out
// of the reports it collects.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "support/process_hardening.hpp"

namespace support::process_hardening {

namespace {

// WER_FAULT_REPORTING_FLAG_NOHEAP of werapi.h.
constexpr DWORD kWerNoHeap = 1;

}  // namespace

void disable_crash_dumps() {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // WerSetFlags lives in kernel32.dll, but not every import library names it: it is looked
    // up at run time, and a system without it simply keeps its defaults.
    using WerSetFlagsFunction = HRESULT(WINAPI*)(DWORD);
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll"); kernel != nullptr) {
        const auto set_flags = reinterpret_cast<WerSetFlagsFunction>(
            reinterpret_cast<void*>(::GetProcAddress(kernel, "WerSetFlags")));
        if (set_flags != nullptr) {
            (void)set_flags(kWerNoHeap);
        }
    }
}

}  // namespace support::process_hardening
