// The names that Windows does not take as they are written. Windows drops a trailing dot or
// space (".qvix-vault." opens ".qvix-vault"), reads a colon as the start of a stream of another
// file ("a:b" is the stream "b" of "a"), and opens a reserved device name, with or without an
// extension, as the device ("nul.txt" is NUL). Such a component would let a path reach
// something other than what it says, the vault folder among them, past a check on its text.
//
// The rule is text alone, so that it is the same, and tested, on every system; only the
// Windows build of the confined files applies it (on POSIX "name." is a name of its own).
#pragma once

#include <string_view>

namespace tunnel_client::confined {

// True when Windows, given `component` (one component of a path, UTF-8), would open something
// other than the entry of exactly that name: a trailing dot or space, a colon, or a reserved
// device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, in any letter case, also
// followed by an extension).
bool names_something_else_on_windows(std::string_view component);

}  // namespace tunnel_client::confined
