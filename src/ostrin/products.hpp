// Products of the implicitly standardised matrix Z = (A - 1 mu^T) D^-1 with vectors, A being the
// sparse cells x genes count matrix, mu its per-gene means and D the per-gene scale factors.
// Z is never formed and mu never computed:
//   Z x   = A x~ - mean(A x~) 1        with x~ = D^-1 x
//   Z^T y = D^-1 A^T (y - mean(y) 1)   because A^T 1 = n mu.
// The single-thread products centre inside the product; the parallel ones only scale (the
// driver centres the left-basis column, whose later Z^T products then need no centring).
#pragma once

#include <cstdint>

#include "common/parallel.hpp"

namespace velto::ostrin {

// The smallest scale factor; a gene at it has no spread and is left out of every product.
inline constexpr float scale_floor = 1e-8f;

// One sparse layout: rows are cells (CSR) or genes (CSC); positions have the index width.
template <class I>
struct Sparse {
    const float* data;
    const I* indices;
    const I* indptr;
};

// Sum of data[k] * v[indices[k]] over row `row`'s entries, formed in one order that depends only
// on the row: four partial sums over the entries in groups of four, folded as
// (s0 + s1) + (s2 + s3), then the tail in order. Every product that gathers uses it.
template <class I>
inline float row_dot(const Sparse<I>& A, uint64_t row, const float* v) {
    const I begin = A.indptr[row], end = A.indptr[row + 1];
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    I k = begin;
    for (; end - k >= 4; k += 4)
        for (int lane = 0; lane < 4; ++lane)
            lanes[lane] += A.data[k + lane] * v[static_cast<uint32_t>(A.indices[k + lane])];
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; k < end; ++k) sum += A.data[k] * v[static_cast<uint32_t>(A.indices[k])];
    return sum;
}

// out[indices[k]] += v[row] * data[k] for the rows in increasing order, entries in storage order.
template <class I>
inline void scatter_rows(const Sparse<I>& A, uint64_t rows, const float* v, float* out, uint64_t out_size) {
    for (uint64_t i = 0; i < out_size; ++i) out[i] = 0.0f;
    for (uint64_t r = 0; r < rows; ++r)
        for (I k = A.indptr[r]; k < A.indptr[r + 1]; ++k)
            out[static_cast<uint32_t>(A.indices[k])] += v[r] * A.data[k];
}

// x~ = D^-1 x. A gene at the floor (no counts, or one value in every cell) gets 0: its column of
// Z is zero, and dividing by the floor would blow its float32 rounding errors up by 10^8.
inline void scale_input(const float* x, const float* scale, float* scaled, uint32_t num_genes) {
    for (uint32_t g = 0; g < num_genes; ++g) scaled[g] = scale[g] == scale_floor ? 0.0f : x[g] / scale[g];
}

// result = D^-1 result, floor genes 0 (as in scale_input).
inline void unscale_result(float* result, const float* scale, uint32_t num_genes) {
    for (uint32_t g = 0; g < num_genes; ++g) result[g] = scale[g] == scale_floor ? 0.0f : result[g] / scale[g];
}

// One running float32 sum in increasing order, divided by n.
inline float mean_of(const float* y, uint64_t n) {
    float sum = 0.0f;
    for (uint64_t r = 0; r < n; ++r) sum += y[r];
    return sum / static_cast<float>(n);
}

inline void subtract(float* y, uint64_t n, float value) {
    for (uint64_t r = 0; r < n; ++r) y[r] -= value;
}

// The single-thread products share one parameter list, so that the driver can hold the pair for
// its layout. Z x: input x, p1 receives y (per cell), p2 is the x~ scratch (per gene).
// Z^T y: input y, p1 is the centred-copy scratch (per cell), p2 receives the result (per gene).
template <class I>
using SerialProduct = void (*)(const Sparse<I>&, const float* input, const float* scale, float* p1, float* p2,
                               uint64_t num_cells, uint32_t num_genes);

// Z x by row gather over CSR; the mean is summed as the rows are produced.
// Cost: O(nnz + n + genes), no allocation (as every product here).
template <class I>
void matvec_csr_serial(const Sparse<I>& A, const float* x, const float* scale, float* y, float* x_scaled,
                       uint64_t num_cells, uint32_t num_genes) {
    scale_input(x, scale, x_scaled, num_genes);
    float sum = 0.0f;
    for (uint64_t r = 0; r < num_cells; ++r) sum += (y[r] = row_dot(A, r, x_scaled));
    subtract(y, num_cells, sum / static_cast<float>(num_cells));
}

// Z x by scattering each gene's x~ over its cells (CSC).
template <class I>
void matvec_csc_serial(const Sparse<I>& A, const float* x, const float* scale, float* y, float* x_scaled,
                       uint64_t num_cells, uint32_t num_genes) {
    scale_input(x, scale, x_scaled, num_genes);
    scatter_rows(A, num_genes, x_scaled, y, num_cells);
    subtract(y, num_cells, mean_of(y, num_cells));
}

// Z^T y by scattering each cell's centred value over its genes (CSR).
template <class I>
void rmatvec_csr_serial(const Sparse<I>& A, const float* y, const float* scale, float* y_centred, float* result,
                        uint64_t num_cells, uint32_t num_genes) {
    const float mean = mean_of(y, num_cells);
    for (uint64_t r = 0; r < num_cells; ++r) y_centred[r] = y[r] - mean;
    scatter_rows(A, num_cells, y_centred, result, num_genes);
    unscale_result(result, scale, num_genes);
}

// Z^T y by gathering every gene row against the centred y (CSC).
template <class I>
void rmatvec_csc_serial(const Sparse<I>& A, const float* y, const float* scale, float* y_centred, float* result,
                        uint64_t num_cells, uint32_t num_genes) {
    const float mean = mean_of(y, num_cells);
    for (uint64_t r = 0; r < num_cells; ++r) y_centred[r] = y[r] - mean;
    for (uint32_t g = 0; g < num_genes; ++g) result[g] = row_dot(A, g, y_centred);
    unscale_result(result, scale, num_genes);
}

// out[r] = row_dot(A, r, v) for every row, thread t taking rows [offsets[t], offsets[t+1]).
// A row is summed by one thread in its own order, so the result does not depend on T.
template <class I>
void gather_rows(const Sparse<I>& A, const float* v, float* out, uint32_t T, const uint32_t* offsets) {
    run(T, [&](uint32_t t) {
        for (uint64_t r = offsets[t]; r < offsets[t + 1]; ++r) out[r] = row_dot(A, r, v);
    });
}

// y = A (D^-1 x), not centred, over CSR rows (cells) split by matvec offsets for T parts.
template <class I>
void matvec_uncentered_parallel(const Sparse<I>& A, const float* x, const float* scale, float* y,
                                float* x_scaled, uint32_t num_genes, uint32_t T, const uint32_t* offsets) {
    scale_input(x, scale, x_scaled, num_genes);
    gather_rows(A, x_scaled, y, T, offsets);
}

// result = D^-1 (A^T y) over CSC rows (genes) split by rmatvec offsets for T parts; equals
// Z^T y for a y of mean zero.
template <class I>
void rmatvec_uncentered_parallel(const Sparse<I>& A, const float* y, const float* scale, float* result,
                                 uint32_t num_genes, uint32_t T, const uint32_t* offsets) {
    gather_rows(A, y, result, T, offsets);
    unscale_result(result, scale, num_genes);
}

}  // namespace velto::ostrin
