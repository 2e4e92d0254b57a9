#pragma once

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

}  // namespace reachmeter
