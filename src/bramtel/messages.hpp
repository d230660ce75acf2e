// The texts of bramtel's errors that carry numbers: counts are written with a comma between
// groups of three digits, as Python's "," format does ("1,500").
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velto::bramtel {

inline std::string grouped(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

// As std::invalid_argument it becomes ValueError; it can be thrown without the interpreter lock.
[[noreturn]] inline void too_many_clusters(uint64_t num_clusters, const std::string& what) {
  throw std::invalid_argument("num_clusters (" + grouped(num_clusters) + ") is greater than the number of " + what +
                              "; decrease num_clusters");
}

}  // namespace velto::bramtel
