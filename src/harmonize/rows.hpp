// Dense row-major float32 matrices as the Harmony kernels see them, the two BLAS routines they
// call in row-major terms, and the one per-row L2 normaliser every form shares.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/arrays.hpp"
#include "common/lanes.hpp"
#include "common/parallel.hpp"
#include "plimso/linalg.hpp"

namespace velto::harmonize {

// `rows` x `cols` floats, row r at data + r * step. The products need packed rows (step == cols);
// a Rows made from a view takes the view's width as its step, so it is made only from views
// bound with packed rows.
struct Rows {
    float* data;
    uint64_t rows;
    uint64_t cols;
    uint64_t step;

    Rows() : Rows(nullptr, 0, 0) {}
    Rows(float* data, uint64_t rows, uint64_t cols) : data(data), rows(rows), cols(cols), step(cols) {}
    Rows(float* data, uint64_t rows, uint64_t cols, uint64_t step) : data(data), rows(rows), cols(cols), step(step) {}
    template <class T>
    explicit Rows(const View<T, 2>& view)
        : Rows(const_cast<float*>(view.data()), uint64_t(view.rows()), uint64_t(view.cols())) {}

    float* row(uint64_t r) const { return data + r * step; }
    // Rows [first, first + count) as a matrix of their own.
    Rows slice(uint64_t first, uint64_t count) const { return Rows(row(first), count, cols, step); }
};

// C = alpha op(A) op(B) + beta C in row-major terms: the column-major product of the
// transposes, so B goes first. Leading dimensions come from the extents (rows are packed).
// Pre: every extent fits an int (checked once where the call's sizes are formed).
inline void sgemm_rows(const Rows& A, const Rows& B, const Rows& C, bool trans_a, bool trans_b, float alpha,
                       float beta) {
    const int m = int(trans_b ? B.rows : B.cols);
    const int n = int(trans_a ? A.cols : A.rows);
    const int k = int(trans_b ? B.cols : B.rows);
    const int ldb = int(trans_a ? A.cols : uint64_t(k));
    plimso::sgemm(trans_b ? 'T' : 'N', trans_a ? 'T' : 'N', m, n, k, alpha, B.data, int(B.cols), A.data,
                  ldb > 0 ? ldb : 1, beta, C.data, m > 0 ? m : 1);
}

// y = alpha A^T x + beta y (trans) or y = alpha A x + beta y, A row-major.
inline void sgemv_rows(const Rows& A, const float* x, float* y, bool trans, float alpha, float beta) {
    plimso::sgemv(trans ? 'N' : 'T', int(A.cols), int(A.rows), alpha, A.data, int(A.cols > 0 ? A.cols : 1), x, 1,
                  beta, y, 1);
}

// Scales one row to unit L2 length: the sum of squares in column order (no reordering, no
// fused multiply-add), then every element times the reciprocal of its square root. `out` may
// be `in`: the whole row is read before any element is written.
// No guard: a zero row becomes NaN, an overflowing one zeros.
inline void normalize_row(const float* in, float* out, uint64_t cols) {
    float norm = 0.0f;
    for (uint64_t j = 0; j < cols; ++j) norm = norm + in[j] * in[j];
    norm = 1.0f / std::sqrt(norm);
    for (uint64_t j = 0; j < cols; ++j) out[j] = norm * in[j];
}

inline void normalize_rows_serial(const Rows& arr) {
    for (uint64_t r = 0; r < arr.rows; ++r) normalize_row(arr.row(r), arr.row(r), arr.cols);
}

// Rows [first, end) of part `part` in a static split of `rows` rows of `cols` elements into
// `parts`, `in` and `out` being anything with row(r) (Rows, or the strided rows of a view).
template <class In, class Out>
void normalize_share(const In& in, const Out& out, uint64_t rows, uint64_t cols, uint32_t part, uint32_t parts) {
    const uint64_t end = split_point(rows, part + 1, parts);
    for (uint64_t r = split_point(rows, part, parts); r < end; ++r) normalize_row(in.row(r), out.row(r), cols);
}

// In-place form for the Harmony frame: always one region when there are rows, of
// min(num_threads, rows) threads (0: the runtime's maximum), with or without the lock held.
// Nothing in it can fail.
inline void normalize_rows_inplace_parallel(const Rows& arr, uint32_t num_threads) {
    if (arr.rows == 0) return;
    const uint32_t parts = num_threads == 0 ? uint32_t(runtime_threads(0)) : thread_count(num_threads, arr.rows);
    parallel(parts, [&](uint32_t part) { normalize_share(arr, arr, arr.rows, arr.cols, part, parts); });
}

}  // namespace velto::harmonize
