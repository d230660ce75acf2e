// The two routes of irlba. Each supplies the cell-side work of a Lanczos step, the products with
// Z^T, the re-orthogonalisation of a gene-side vector, the left restart product and the output
// product; the driver loop (irlba.hpp) is shared.
//
// Serial: one thread with the interpreter lock held; centring inside the products for the
// layout the caller names, BLAS for re-orthogonalisation.
// Parallel: the lock released for all iterations and SciPy's BLAS held at one thread (irlba.cpp
// says why); uncentred nnz-balanced gathers over CSR (Z) and CSC (Z^T), and the cell-side
// column work in blocks of chunk_size cells whose partial sums are combined on the calling
// thread in block order, so every value is the same for any thread count.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/arrays.hpp"
#include "common/parallel.hpp"
#include "ostrin/columns.hpp"
#include "ostrin/products.hpp"
#include "ostrin/workspace.hpp"
#include "plimso/table.hpp"

namespace velto::ostrin {

using plimso::bound;
using plimso::Entry;

inline float norm_of(const float* v, uint64_t n) {
    return bound<Entry::norm>()(make_array_view(v, static_cast<Py_ssize_t>(n)));
}

inline void scale_vector(float* v, uint64_t n, float factor) {
    for (uint64_t i = 0; i < n; ++i) v[i] *= factor;
}

// Nothing to do around the iterations of the serial route.
struct KeepLock {};

template <class I>
class SerialRoute {
 public:
    using IterationLock = KeepLock;

    SerialRoute(Workspace& w, Sparse<I> matvec_layout, Sparse<I> rmatvec_layout, bool is_csr)
        : w_(w), matvec_layout_(matvec_layout), rmatvec_layout_(rmatvec_layout),
          matvec_(is_csr ? &matvec_csr_serial<I> : &matvec_csc_serial<I>),
          rmatvec_(is_csr ? &rmatvec_csr_serial<I> : &rmatvec_csc_serial<I>) {}

    // U[:, j] = Z V[:, j] centred, one classical Gram-Schmidt pass against U[:, :j], then
    // normalised; returns its norm alpha. remainder is the x~ scratch.
    float left_step(uint32_t j) {
        const int n = int(w_.num_cells);
        float* u = w_.U_column(j);
        matvec_(matvec_layout_, w_.V_column(j), w_.clipped_stddev.data(), u, w_.remainder.data(), w_.num_cells,
                w_.num_genes);
        if (j > 0) {
            bound<Entry::sgemv>()('T', n, int(j), 1.0f, w_.U.data(), n, u, 1, 0.0f, w_.work.data(), 1);
            bound<Entry::sgemv>()('N', n, int(j), -1.0f, w_.U.data(), n, w_.work.data(), 1, 1.0f, u, 1);
        }
        const float alpha = floored(norm_of(u, w_.num_cells));
        scale_vector(u, w_.num_cells, 1.0f / alpha);
        return alpha;
    }

    // out = Z^T U[:, j]; the centred copy of the column goes to U_new's storage as it is now
    // (the restarts exchange U and U_new).
    void right_product(uint32_t j, float* out) {
        rmatvec_(rmatvec_layout_, w_.U_column(j), w_.clipped_stddev.data(), w_.U_new.data(), out, w_.num_cells,
                 w_.num_genes);
    }

    // v -= V[:, :p] (V[:, :p]^T v), one classical Gram-Schmidt pass.
    void reorthogonalize(float* v, uint32_t p) {
        const int g = int(w_.num_genes);
        bound<Entry::sgemv>()('T', g, int(p), 1.0f, w_.V.data(), g, v, 1, 0.0f, w_.work.data(), 1);
        bound<Entry::sgemv>()('N', g, int(p), -1.0f, w_.V.data(), g, w_.work.data(), 1, 1.0f, v, 1);
    }

    // U_new[:, :c] = U Ub[:, :c].
    void restart_left(uint32_t c) {
        const int n = int(w_.num_cells), m = int(w_.m);
        bound<Entry::sgemm>()('N', 'N', n, int(c), m, 1.0f, w_.U.data(), n, w_.Ub.data(), m, 0.0f, w_.U_new.data(), n);
    }

    // PCs = U Ub[:, :k]: the column-major k x n product with leading dimension k is the
    // row-major n x k array.
    void write_components(float* PCs, uint32_t k) {
        const int n = int(w_.num_cells), m = int(w_.m);
        bound<Entry::sgemm>()('T', 'T', int(k), n, m, 1.0f, w_.Ub.data(), m, w_.U.data(), n, 0.0f, PCs, int(k));
    }

 private:
    Workspace& w_;
    Sparse<I> matvec_layout_, rmatvec_layout_;
    SerialProduct<I> matvec_, rmatvec_;
};

// Row boundaries of T nnz-balanced parts of a row pointer (plimso's get_thread_offsets).
template <class I>
std::vector<uint32_t> thread_offsets(const View<const I>& indptr, uint32_t T) {
    constexpr Entry entry = std::is_same_v<I, int32_t> ? Entry::get_thread_offsets_int32 : Entry::get_thread_offsets_int64;
    std::vector<uint32_t> offsets = zeros<uint32_t>(uint64_t(T) + 1);
    bound<entry>()(indptr.array_view(), offsets.data(), T);
    return offsets;
}

template <class I>
class ParallelRoute {
 public:
    using IterationLock = WithoutLock;

    // The offsets are built before the scale factors, which read the CSC ones. A gather gets
    // one part per row at the most, and fewer for few stored entries.
    ParallelRoute(Workspace& w, Sparse<I> csr, const View<const I>& csr_indptr, Sparse<I> csc,
                  const View<const I>& csc_indptr, uint64_t csr_entries, uint64_t csc_entries, uint32_t num_threads,
                  uint64_t chunk_size)
        : w_(w), csr_(csr), csc_(csc), num_threads_(num_threads),
          num_matvec_threads_(threads_for(thread_count(num_threads, w.num_cells), csr_entries)),
          num_rmatvec_threads_(threads_for(thread_count(num_threads, w.num_genes), csc_entries)),
          num_threads_or_cells_(thread_count(num_threads, w.num_cells)),
          blocks_(w.num_cells, chunk_size),
          block_sums_(zeros<float>(blocks_.count)),
          partial_work_(zeros<float>(blocks_.count * w.m)),
          matvec_offsets_(thread_offsets(csr_indptr, num_matvec_threads_)),
          rmatvec_offsets_(thread_offsets(csc_indptr, num_rmatvec_threads_)) {}

    uint32_t num_rmatvec_threads() const { return num_rmatvec_threads_; }
    const uint32_t* rmatvec_offsets() const { return rmatvec_offsets_.data(); }

    // U[:, j] = A D^-1 V[:, j]; then, from per-block sums and dot products, the column is
    // centred and re-orthogonalised in one pass (the earlier columns have mean zero) and
    // normalised; returns its norm alpha.
    float left_step(uint32_t j) {
        float* u = w_.U_column(j);
        matvec_uncentered_parallel(csr_, w_.V_column(j), w_.clipped_stddev.data(), u, w_.remainder.data(),
                                   w_.num_genes, num_matvec_threads_, matvec_offsets_.data());
        column_sums_and_dots(w_.U.data(), j, blocks_, block_sums_.data(), partial_work_.data(), w_.m, num_threads_);
        const float mean = sum_of_blocks(block_sums_.data(), 1) / static_cast<float>(w_.num_cells);
        for (uint32_t i = 0; i < j; ++i) w_.work[i] = sum_of_blocks(partial_work_.data() + i, w_.m);
        orthogonalize_column(w_.U.data(), j, blocks_, mean, w_.work.data(), block_sums_.data(), num_threads_);
        const float alpha = floored(std::sqrt(sum_of_blocks(block_sums_.data(), 1)));
        scale_column(u, w_.num_cells, 1.0f / alpha, num_threads_or_cells_);
        return alpha;
    }

    // out = D^-1 A^T U[:, j], which is Z^T U[:, j] because the column has mean zero.
    void right_product(uint32_t j, float* out) {
        rmatvec_uncentered_parallel(csc_, w_.U_column(j), w_.clipped_stddev.data(), out, w_.num_genes,
                                    num_rmatvec_threads_, rmatvec_offsets_.data());
    }

    // v -= V[:, :p] (V[:, :p]^T v) on the calling thread, in fixed order.
    void reorthogonalize(float* v, uint32_t p) {
        column_dots(v, w_.V.data(), w_.num_genes, p, 0, w_.num_genes, w_.work.data());
        subtract_combination(v, w_.V.data(), w_.num_genes, w_.work.data(), p, 0.0f, 0, w_.num_genes);
    }

    void restart_left(uint32_t c) {
        matmul_column_major_parallel(w_.num_cells, c, w_.m, w_.U.data(), w_.Ub.data(), w_.U_new.data(),
                                     num_threads_or_cells_);
    }

    void write_components(float* PCs, uint32_t k) {
        matmul_parallel(w_.num_cells, k, w_.m, w_.U.data(), w_.Ub.data(), PCs, num_threads_or_cells_);
    }

 private:
    // The sum of values[b * stride] over the blocks, in increasing block order.
    float sum_of_blocks(const float* values, uint64_t stride) const {
        float sum = 0.0f;
        for (uint64_t b = 0; b < blocks_.count; ++b) sum += values[b * stride];
        return sum;
    }

    Workspace& w_;
    Sparse<I> csr_, csc_;
    uint32_t num_threads_, num_matvec_threads_, num_rmatvec_threads_, num_threads_or_cells_;
    CellBlocks blocks_;
    std::vector<float> block_sums_, partial_work_;
    std::vector<uint32_t> matvec_offsets_, rmatvec_offsets_;
};

}  // namespace velto::ostrin
