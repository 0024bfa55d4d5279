// Reading a decimal number back from text, whatever the locale: the figures the node writes
// itself (rounded sizes, times in its records) read back as the same double.
//
// std::from_chars reads doubles in GCC's library, not in the LLVM library the macOS builds use
// (it reads only integers there); there the text is checked against the same grammar and read
// through a stream in the classic "C" locale, which gives the nearest double as well.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

namespace support {

// The double that the whole of `text` spells in from_chars's general format (an optional
// minus, digits with an optional fraction, an optional exponent: "-12.5", "3e-2"); nullopt for
// any other text, an empty one, one with blanks, a plus sign or trailing characters among them.
std::optional<double> decimal_of(std::string_view text);

// The reading of C++ libraries without a floating-point from_chars, which decimal_of uses
// there; on every system, so that tests hold it to the same results.
std::optional<double> decimal_of_by_stream(std::string_view text);

}  // namespace support
