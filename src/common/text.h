#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace reachmeter {

// `s` without leading and trailing bytes from `chars` (spaces and tabs unless
// told otherwise).
std::string_view Trim(std::string_view s, std::string_view chars = " \t");

// ASCII letters in lower case; every other byte as it is (no locale).
std::string ToLower(std::string_view s);

// Equal when compared ASCII-case-insensitively.
bool EqualFold(std::string_view a, std::string_view b);

// The length of the well-formed UTF-8 sequence at the start of `s` (no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view s);

// Whether `s` is a host name as DNS has it: labels of ASCII letters, digits,
// '-' and '_', of 1 to 63 bytes, at most 253 bytes in all; one trailing dot
// (the root) may follow.
bool IsHostName(std::string_view s);

// `s` with its percent-escapes decoded (and '+' as a space with
// `plus_as_space`, as in a query); nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space);

// `s` in double quotes, with quotes and backslashes escaped, \n \r \t by
// name (also \a \b \f \v with `named_controls`) and other control bytes
// as \xNN; every other byte as it is.
std::string QuoteEscaped(std::string_view s, bool named_controls = false);

}  // namespace reachmeter
