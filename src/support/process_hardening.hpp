// Keeps the secrets a process holds in memory (the server token, the vault key) out of crash
// dumps and out of reach of other programs that run under the same account.
//
// disable_crash_dumps() is the first call of main() in both executables, before any setting
// or secret is read:
// - Linux: the core-file size limit drops to 0 (soft and hard, so nothing raises it again) and
//   the process is marked not dumpable. The mark also keeps a core_pattern pipe handler from
//   receiving the process's memory and stops other processes of the same user from attaching
//   to it or reading its memory through /proc; the process itself still reads its own
//   /proc/self entries (the executable's path among them).
// - macOS and other Unix systems: the core-file size limit drops to 0.
// - Windows: no crash dialog is shown, and Windows Error Reporting is asked to leave the heap
//   out of any report it collects.
// Started programs inherit the core-file limit (the browser, the update helper, the node that
// the helper starts again); the not-dumpable mark ends at exec, and each of our own
// executables sets it again itself.
//
// Never throws; a step the system refuses is skipped and the process runs on.
// Thread-safety: meant to run once, before the process starts any thread.
#pragma once

namespace support::process_hardening {

void disable_crash_dumps();

}  // namespace support::process_hardening
