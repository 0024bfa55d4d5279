// The text the executables write to their console: UTF-8, as every message of the node is.
//
// POSIX terminals take the bytes as they come; a Windows console shows them in its own code
// page unless told otherwise, which would garble every accented letter of the French messages.
// Called once at the start of each executable's main. Thread-safety: call before other threads
// write to the console.
#pragma once

namespace support::console {

// Makes the process's console, where it has one, show its output as UTF-8. Failures (no
// console, output redirected to a file) are ignored: the bytes stay UTF-8 either way.
void use_utf8_output() noexcept;

}  // namespace support::console
