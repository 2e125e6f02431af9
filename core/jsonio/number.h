// The text of a JSON number, one form for every JSON the system writes: the shortest digits that
// read back to the same double, written out in full (with ".0" for a whole number) from 0.00001
// to below 10^16, and as "<digits>e<exponent>" outside, the exponent without a plus sign or
// leading zeros ("1e21", "2.5e-7"). A value that is not finite is written as null.
//
// Free of any JSON library, for the writers that append straight into text.
#pragma once
#include <cstddef>
#include <string>

namespace jsonio {

// The longest text: a sign, 17 digits, a point, and "e-324" or four zeros before them.
inline constexpr std::size_t MAX_NUMBER_TEXT = 32;

// Writes the text of `value` at `at`, which has room for MAX_NUMBER_TEXT bytes; returns its end.
char* write_double(char* at, double value);

// Appends the text of `value`.
void append_double(std::string& out, double value);

}  // namespace jsonio
