// The call shared by row indexing and row slicing: whole rows copied into the caller's Bp,
// with the format flags of the copied rows for the _check forms.
#pragma once

#include <Python.h>

#include <cstdint>

#include "tarvel/copy_arrays.hpp"
#include "tarvel/blocks.hpp"
#include "tarvel/row_index_kernels.hpp"
#include "tarvel/work_split.hpp"

namespace velto::tarvel {

// Copies the k rows rows(0 .. k-1). Serially (T <= 1) rows follow one another from position 0
// without reading Bp; in parallel the positions are split by count into static blocks and
// row i goes to Bp[i]. Returns None, or with flags the tuple of the copied rows' flags.
template <bool with_flags, class I, class W, class Rows>
PyObject* copy_rows_call(const Rows& rows, const uint64_t k, const char* count_name, const CopyArrays<I, W>& a,
                         const uint32_t num_threads) {
    const uint32_t T = thread_count(num_threads, k);
    a.require_rows(k, count_name, T > 1);
    SharedFlags shared;
    run_blocks(k, T, [&](const uint64_t begin, const uint64_t end) {
        RowFlags flags;
        copy_listed_rows(rows, a.Ap.data(), a.Aj.data(), a.Ax.data(), a.Bp.data(), a.Bj.data(), a.Bx.data(), begin, end,
                         T <= 1, with_flags ? &flags : nullptr, PollEvery8192{});
        shared.merge(flags);
    });
    if constexpr (with_flags) return shared.tuple();
    Py_RETURN_NONE;
}

}  // namespace velto::tarvel
