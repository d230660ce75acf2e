// The one way a module splits the rows of a CSR matrix (or the columns of a CSC matrix) among
// the parts of a region: ranges balanced by stored entries, from plimso's bound
// get_thread_offset over the row pointer's first rows + 1 entries, so no range reaches past
// the rows the call was given, however long the caller's indptr is.
#pragma once
#include <cstdint>

#include "common/arrays.hpp"
#include "common/parallel.hpp"
#include "plimso/table.hpp"

namespace velto::plimso {

// Rows [first, end) of each part; a single part takes every row.
// Pre: indptr has rows + 1 entries, non-decreasing (the caller's contract); rows < 2^32.
template <class I>
class RowRanges {
 public:
  RowRanges(const I* indptr, uint64_t rows, uint32_t parts)
      : indptr_(make_array_view(indptr, static_cast<Py_ssize_t>(rows + 1))),
        rows_(static_cast<uint32_t>(rows)),
        parts_(parts) {}

  uint32_t parts() const { return parts_; }

  ThreadRange operator()(uint32_t part) const {
    if (parts_ <= 1) return {0, rows_};
    return get_thread_offset<I>(indptr_, part, parts_);
  }

 private:
  ArrayView indptr_;
  uint32_t rows_;
  uint32_t parts_;
};

// body(first, end) for every range: on the calling thread with the lock held for one part,
// otherwise one range per part of a region.
template <class I, class Body>
void for_each_row_range(const I* indptr, uint64_t rows, uint32_t parts, Body&& body,
                        OnError mode = OnError::stop_all) {
  const RowRanges<I> ranges(indptr, rows, parts);
  run(parts, [&](uint32_t part) {
    const ThreadRange range = ranges(part);
    body(uint64_t(range.first), uint64_t(range.end));
  }, mode);
}

}  // namespace velto::plimso
