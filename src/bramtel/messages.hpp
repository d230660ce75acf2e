// The texts of bramtel's errors that carry counts, written as Python's "," format writes them
// ("1,500").
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/thousands.hpp"

namespace velto::bramtel {

// As std::invalid_argument it becomes ValueError; it can be thrown without the interpreter lock.
[[noreturn]] inline void too_many_clusters(uint64_t num_clusters, const std::string& what) {
  throw std::invalid_argument("num_clusters (" + with_thousands(num_clusters) + ") is greater than the number of " +
                              what + "; decrease num_clusters");
}

}  // namespace velto::bramtel
