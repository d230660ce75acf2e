// Counts in error texts as the interpreter formats them with ",": 1234 -> "1,234".
#pragma once

#include <cstdint>
#include <string>

namespace velto {

inline std::string with_thousands(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace velto
