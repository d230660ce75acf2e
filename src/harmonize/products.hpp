// The small products of the parallel form (a chunk's rows against the centroids, a chunk's
// assignments against its rows) without the BLAS's packing, which costs about 60 % of its
// kernel at these sizes.
//
// Each element is the BLAS's own value. OpenBLAS's kernels sum an element's products in order
// of the inner index, one fused multiply-add at a time from zero, and scale by alpha last, as
// long as the inner extent fits their block of it (up to 448 for the 512-bit kernels, as
// measured against them; beyond, the sum is split). The kernel below does the same, so a
// product is the same on both levels, the narrower one calling the BLAS; past
// `max_kernel_inner` the BLAS forms it on both.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "common/intrinsics.hpp"
#include "harmonize/rows.hpp"

namespace velto::harmonize {

// The largest inner extent the kernel forms, well inside the BLAS's block of it.
inline constexpr uint64_t max_kernel_inner = 256;

// One factor of a product, C = alpha A B: element (r, q) of A at a[r * row_step + q * inner_step].
struct Factor {
    const float* a;
    uint64_t row_step, inner_step;
};

#ifdef VELTO_WIDE_VECTORS
namespace products_detail {

// Rows [0, R) and vectors [0, V) of sixteen columns of C = alpha A B, row q of B at b + q *
// b_step; in the last vector only the lanes of `last` are read from B and written to C. Sum
// I is row I / V's vector I % V. The sums are indexed by constants only (the packs), so they
// live in registers: indexed in loops, they stayed in memory, stored again at every step.
template <int R, int V, std::size_t... I, std::size_t... J>
void tile(std::index_sequence<I...>, std::index_sequence<J...>, Factor A, uint64_t inner, const float* b,
          uint64_t b_step, float alpha, float* c, uint64_t c_step, __mmask16 last) {
    FloatLanes sums[R * V] = {};
    for (uint64_t q = 0; q < inner; ++q) {
        const float* b_row = b + q * b_step;
        const float* a_column = A.a + q * A.inner_step;
        const auto load = [&](std::size_t v) {
            return FloatLanes(v + 1 < V ? _mm512_loadu_ps(b_row + 16 * v) : _mm512_maskz_loadu_ps(last, b_row + 16 * v));
        };
        const FloatLanes row[V] = {load(J)...};
        ((sums[I] = FloatLanes(_mm512_fmadd_ps(_mm512_set1_ps(a_column[I / V * A.row_step]), __m512(row[I % V]),
                                          __m512(sums[I])))),
         ...);
    }
    const auto store = [&](std::size_t i, FloatLanes sum) {
        float* to = c + i / V * c_step + 16 * (i % V);
        if (i % V + 1 < V) _mm512_storeu_ps(to, __m512(alpha * sum));
        else _mm512_mask_storeu_ps(to, last, __m512(alpha * sum));
    };
    (store(I, sums[I]), ...);
}

// Six rows by four vectors: 24 sums, four rows of B and a broadcast in the 32 registers.
inline constexpr int max_rows = 6, max_vectors = 4;
using Tile = void (*)(Factor, uint64_t, const float*, uint64_t, float, float*, uint64_t, __mmask16);
template <int R, int V>
void tile(Factor A, uint64_t inner, const float* b, uint64_t b_step, float alpha, float* c, uint64_t c_step,
          __mmask16 last) {
    tile<R, V>(std::make_index_sequence<R * V>(), std::make_index_sequence<V>(), A, inner, b, b_step, alpha, c,
               c_step, last);
}
template <std::size_t... I>
constexpr std::array<Tile, sizeof...(I)> tiles(std::index_sequence<I...>) {
    return {&tile<int(I) / max_vectors + 1, int(I) % max_vectors + 1>...};
}
inline constexpr auto tile_of = tiles(std::make_index_sequence<max_rows * max_vectors>());

}  // namespace products_detail
#endif

// C (rows x cols) = alpha A B, A rows x inner as `A`, B inner x cols row-major (row q at b + q *
// b_step). Pre: inner <= max_kernel_inner on the wide level.
inline void product(Factor A, uint64_t inner, const float* b, uint64_t b_step, float alpha, const Rows& C) {
#ifdef VELTO_WIDE_VECTORS
    using namespace products_detail;
    const uint64_t vectors = (C.cols + 15) / 16;
    const auto tail = __mmask16(C.cols % 16 ? (1u << C.cols % 16) - 1 : 0xffff);
    for (uint64_t v = 0; v < vectors; v += max_vectors) {
        const uint64_t V = std::min<uint64_t>(max_vectors, vectors - v);
        const __mmask16 last = v + V == vectors ? tail : __mmask16(0xffff);
        for (uint64_t r = 0; r < C.rows; r += max_rows) {
            const uint64_t R = std::min<uint64_t>(max_rows, C.rows - r);
            const Factor rows{A.a + r * A.row_step, A.row_step, A.inner_step};
            tile_of[(R - 1) * max_vectors + (V - 1)](rows, inner, b + 16 * v, b_step, alpha, C.row(r) + 16 * v,
                                                     C.step, last);
        }
    }
#else
    (void)A, (void)inner, (void)b, (void)b_step, (void)alpha, (void)C;
#endif
}

// Whether `product` forms a product of this inner extent on this level.
inline bool kernel_forms(uint64_t inner) {
#ifdef VELTO_WIDE_VECTORS
    return inner <= max_kernel_inner;
#else
    (void)inner;
    return false;
#endif
}

// D = alpha Z Y^T for a chunk's rows z (rows x P) and the centroids Y (K x P), given Y^T
// (P x K, `Yt`).
inline void dots_with(const Rows& z, const Rows& Y, const float* Yt, float alpha, const Rows& D) {
    if (kernel_forms(z.cols)) return product(Factor{z.data, z.step, 1}, z.cols, Yt, Y.rows, alpha, D);
    sgemm_rows(z, Y, D, false, true, alpha, 0.0f);
}

// P = R^T z for a chunk's assignments r (rows x K) and rows z (rows x P), into P (K x P).
inline void assignment_product(const Rows& r, const Rows& z, const Rows& P) {
    if (kernel_forms(r.rows)) return product(Factor{r.data, 1, r.step}, r.rows, z.data, z.step, 1.0f, P);
    sgemm_rows(r, z, P, true, false, 1.0f, 0.0f);
}

// Y^T into out (Y.cols x Y.rows, row-major).
inline void transpose_into(const Rows& Y, float* out) {
    for (uint64_t k = 0; k < Y.rows; ++k)
        for (uint64_t p = 0; p < Y.cols; ++p) out[p * Y.rows + k] = Y.row(k)[p];
}

}  // namespace velto::harmonize
