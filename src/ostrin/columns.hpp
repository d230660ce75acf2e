// Dense kernels of the decomposition: dot products with and combinations of basis columns,
// the cell-block kernels that centre, re-orthogonalise and normalise a new left-basis column,
// and the row-parallel dense products. Bases are column-major (column i of a basis with
// leading dimension ld starts at i * ld).
//
// Every sum has one fixed order, whatever the thread count and the vector width of the build:
// a sum over cells or genes runs in increasing order in one float32 accumulator, and a sum over
// basis columns runs in increasing column order. Several such sums are interleaved for speed,
// never reordered.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/parallel.hpp"

namespace velto::ostrin {

// Regions fork only for enough work: every part gets at least this many units (stored
// entries, or products of a cell and a basis column). Every result of the parallel route is
// the same for any thread count, so the cap changes nothing but the cost of forking and joining
// regions too small to gain from more threads.
inline constexpr uint64_t min_work_per_thread = uint64_t(1) << 15;
inline uint32_t threads_for(uint32_t T, uint64_t work) { return threads_for_work(T, work, min_work_per_thread); }

// Rows per tile of the combination kernels: the tile's partial sums stay in registers.
inline constexpr uint64_t tile_rows = 64;
// Columns whose dot products share one pass over the rows.
inline constexpr uint32_t dot_group = 8;

// out[i] = sum of column[r] * basis[i * ld + r] over rows [begin, end), for i < count.
// Cost: O((end - begin) * count); reads the column once per group of eight basis columns.
inline void column_dots(const float* column, const float* basis, uint64_t ld, uint32_t count, uint64_t begin,
                        uint64_t end, float* out) {
    for (uint32_t first = 0; first < count; first += dot_group) {
        const uint32_t group = std::min(dot_group, count - first);
        const float* columns[dot_group] = {};
        float sums[dot_group] = {};
        for (uint32_t q = 0; q < group; ++q) columns[q] = basis + (first + q) * ld;
        if (group == dot_group) {
            for (uint64_t r = begin; r < end; ++r)
                for (uint32_t q = 0; q < dot_group; ++q) sums[q] += column[r] * columns[q][r];
        } else {
            for (uint64_t r = begin; r < end; ++r)
                for (uint32_t q = 0; q < group; ++q) sums[q] += column[r] * columns[q][r];
        }
        for (uint32_t q = 0; q < group; ++q) out[first + q] = sums[q];
    }
}

// column[r] -= (start + sum over i < count of basis[i * ld + r] * coefficients[i]) for rows
// [begin, end), each row's subtrahend added up in increasing i; returns the sum of the new
// column[r]^2 in increasing r.
// Cost: O((end - begin) * (count + 1)); the rows go in tiles so that the basis is read by column.
inline float subtract_combination(float* column, const float* basis, uint64_t ld, const float* coefficients,
                                  uint32_t count, float start, uint64_t begin, uint64_t end) {
    float squares = 0.0f;
    for (uint64_t tile = begin; tile < end; tile += tile_rows) {
        const uint64_t rows = std::min(tile_rows, end - tile);
        float subtrahend[tile_rows];
        for (uint64_t t = 0; t < rows; ++t) subtrahend[t] = start;
        for (uint32_t i = 0; i < count; ++i) {
            const float* values = basis + i * ld + tile;
            const float c = coefficients[i];
            for (uint64_t t = 0; t < rows; ++t) subtrahend[t] += values[t] * c;
        }
        for (uint64_t t = 0; t < rows; ++t) {
            const float value = column[tile + t] -= subtrahend[t];
            squares += value * value;
        }
    }
    return squares;
}

// Blocks of `chunk_size` consecutive cells: block b is [b * chunk_size, min(n, (b + 1) * chunk_size)).
struct CellBlocks {
    uint64_t num_cells;
    uint64_t chunk_size;
    uint64_t count;  // ceil(num_cells / chunk_size)

    // Formed without n - 1 + chunk, which wraps for chunk sizes near 2^64.
    CellBlocks(uint64_t n, uint64_t chunk) : num_cells(n), chunk_size(chunk), count(n / chunk + (n % chunk != 0)) {}
    uint64_t begin(uint64_t b) const { return b * chunk_size; }
    uint64_t end(uint64_t b) const { return std::min(num_cells, (b + 1) * chunk_size); }

    // body(b) for every block, at most T parts of a static split (fewer for little `work`),
    // each block wholly in one part.
    template <class Body>
    void each(uint32_t T, uint64_t work, Body&& body) const {
        const uint32_t parts = threads_for(thread_count(T, count), work);
        run(parts, [&](uint32_t t) {
            for (uint64_t b = split_point(count, t, parts); b < split_point(count, t + 1, parts); ++b) body(b);
        });
    }
};

// Column j of the left basis U (leading dimension n): block_sums[b] = its sum over block b and,
// for j > 0, partial_work[b * m + i] = its dot product with column i < j over block b. With
// j = 0 these are the plain column sums.
inline void column_sums_and_dots(const float* U, uint32_t j, const CellBlocks& blocks, float* block_sums,
                                 float* partial_work, uint32_t m, uint32_t T) {
    const float* column = U + uint64_t(j) * blocks.num_cells;
    blocks.each(T, blocks.num_cells * (j + 1), [&](uint64_t b) {
        float sum = 0.0f;
        for (uint64_t r = blocks.begin(b); r < blocks.end(b); ++r) sum += column[r];
        block_sums[b] = sum;
        column_dots(column, U, blocks.num_cells, j, blocks.begin(b), blocks.end(b), partial_work + b * m);
    });
}

// U[r, j] -= mean + sum over i < j of U[r, i] * coefficients[i]; then block_sums[b] = the sum of
// the new U[r, j]^2 over block b. The coefficients are the dot products of the column before
// centring; the earlier columns have mean zero, so one pass centres and re-orthogonalises.
// With j = 0 the column is only centred.
inline void orthogonalize_column(float* U, uint32_t j, const CellBlocks& blocks, float mean,
                                 const float* coefficients, float* block_sums, uint32_t T) {
    float* column = U + uint64_t(j) * blocks.num_cells;
    blocks.each(T, blocks.num_cells * (j + 1), [&](uint64_t b) {
        block_sums[b] =
            subtract_combination(column, U, blocks.num_cells, coefficients, j, mean, blocks.begin(b), blocks.end(b));
    });
}

// column[r] *= inverse_norm, cells split statically into at most T parts.
inline void scale_column(float* column, uint64_t num_cells, float inverse_norm, uint32_t threads) {
    const uint32_t T = threads_for(threads, num_cells);
    run(T, [&](uint32_t t) {
        for (uint64_t r = split_point(num_cells, t, T); r < split_point(num_cells, t + 1, T); ++r)
            column[r] *= inverse_norm;
    });
}

// out(r, c) = sum over k < inner of P[k * rows + r] * Q[c * inner + k], each element summed in
// increasing k and stored once; P and Q column-major. Rows are split statically into at most
// T parts and each row is computed by the thread that owns it. The output is row-major (leading
// dimension cols) or column-major (leading dimension rows).
// Cost: O(rows * cols * inner); no allocation.
template <bool row_major>
void dense_product(uint64_t rows, uint32_t cols, uint32_t inner, const float* P, const float* Q, float* out,
                   uint32_t threads) {
    if (rows == 0) return;
    const uint32_t T = threads_for(threads, rows * cols * inner);
    run(T, [&](uint32_t t) {
        const uint64_t end = split_point(rows, t + 1, T);
        for (uint64_t tile = split_point(rows, t, T); tile < end; tile += tile_rows) {
            const uint64_t count = std::min(tile_rows, end - tile);
            for (uint32_t c = 0; c < cols; ++c) {
                float sums[tile_rows] = {};
                for (uint32_t k = 0; k < inner; ++k) {
                    const float* values = P + uint64_t(k) * rows + tile;
                    const float q = Q[uint64_t(c) * inner + k];
                    for (uint64_t i = 0; i < count; ++i) sums[i] += values[i] * q;
                }
                for (uint64_t i = 0; i < count; ++i) {
                    const uint64_t r = tile + i;
                    (row_major ? out[r * cols + c] : out[uint64_t(c) * rows + r]) = sums[i];
                }
            }
        }
    });
}

// The principal components (row-major, the caller's array) and a new left basis (column-major).
inline void matmul_parallel(uint64_t rows, uint32_t cols, uint32_t inner, const float* P, const float* Q, float* out,
                            uint32_t T) {
    dense_product<true>(rows, cols, inner, P, Q, out, T);
}
inline void matmul_column_major_parallel(uint64_t rows, uint32_t cols, uint32_t inner, const float* P,
                                         const float* Q, float* out, uint32_t T) {
    dense_product<false>(rows, cols, inner, P, Q, out, T);
}

}  // namespace velto::ostrin
