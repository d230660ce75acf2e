// Pass 1 shared by column and outer selection: tally the requests per column, count every
// output row, turn the counts into Bp and the tallies into cumulative col_offsets.
#pragma once

#include <algorithm>
#include <cstdint>

#include "tarvel/blocks.hpp"
#include "tarvel/column_index_kernels.hpp"
#include "tarvel/row_pointer.hpp"

namespace velto::tarvel {

// What pass 1 reads and writes; rows(i) names the row of A at output position i, i < s.
template <class I, class P, class Rows>
struct RequestCount {
    const P* requests;
    uint64_t m;
    uint32_t n_col;
    const I* Ap;
    const I* Aj;
    Rows rows;
    uint64_t s;
    I* col_offsets;
    I* Bp;
};

// over_rows(body) runs body(begin, end, serial) over the output positions [0, s): serially or
// split among T threads as the selection requires. Pass 1 neither polls nor fails.
template <class I, class P, class Rows, class OverRows>
void count_requests(const RequestCount<I, P, Rows>& c, const uint32_t T, OverRows&& over_rows) {
    if (c.n_col > 0)
        run_blocks(c.n_col, T, [&](const uint64_t begin, const uint64_t end) {
            std::fill(c.col_offsets + begin, c.col_offsets + end, I(0));
        });
    tally_requests(c.col_offsets, c.requests, c.m);
    c.Bp[0] = 0;
    over_rows([&](const uint64_t begin, const uint64_t end, const bool serial) {
        count_request_rows(c.Ap, c.Aj, c.col_offsets, c.rows, c.Bp, begin, end, serial);
    });
    if (T > 1) prefix_sum(c.Bp, c.s);
    cumulate(c.col_offsets, c.n_col);
}

}  // namespace velto::tarvel
