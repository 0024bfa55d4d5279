// Windows: no crash dialog (which would keep the faulting process, and its memory, waiting),
// and Windows Error Reporting leaves the heap, where the tokens and the vault key live, out
// of the reports it collects.
#include <werapi.h>
#include <windows.h>

#include "support/process_hardening.hpp"

namespace support::process_hardening {

void disable_crash_dumps() {
    ::SetErrorMode(::GetErrorMode() | SEM_NOGPFAULTERRORBOX);
    ::WerSetFlags(WER_FAULT_REPORTING_FLAG_NOHEAP);
}

}  // namespace support::process_hardening
