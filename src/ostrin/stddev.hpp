// Per-gene scale factors of the standardised matrix: the sample standard deviation of each gene
// over all cells (absent entries are zeros), clipped from below so that no factor is zero.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"

namespace velto::ostrin {

// sd = sqrt((n Q - S S) f) with f = 1 / (n (n - 1)), all in float32 but f, which is formed in
// double from the 64-bit product and rounded. Below the floor, or not a number (a radicand
// that rounding made negative, or n <= 1 where f is infinite), the floor is stored.
class ClippedStddev {
 public:
    ClippedStddev(uint64_t num_cells, float clip_val)
        : n_(static_cast<float>(num_cells)),
          f_(static_cast<float>(1.0 / static_cast<double>(num_cells * (num_cells - 1)))),
          clip_(clip_val) {}

    float operator()(float sum, float sum_of_squares) const {
        const float sd = std::sqrt((n_ * sum_of_squares - sum * sum) * f_);
        return sd >= clip_ ? sd : clip_;
    }

 private:
    float n_, f_, clip_;
};

// CSR (cells x genes): every stored entry, in storage order, adds to its gene's sums, so a
// gene's values are added in increasing cell order.
// In:  data[entries], indices[entries] (gene numbers, low 32 bits)  Out: clipped_stddev[num_genes]
// Pre: every gene number below num_genes, num_genes >= 1.
// Cost: O(entries + num_genes); two scratch arrays of num_genes floats. A failure (MemoryError)
// is raised before anything is written.
template <class I>
void clipped_stddev_csr(const float* data, const I* indices, uint64_t entries, uint64_t num_cells,
                        uint32_t num_genes, float clip_val, float* clipped_stddev) {
    std::vector<float> sums, sums_of_squares;
    try {
        sums.assign(num_genes, 0.0f);
        sums_of_squares.assign(num_genes, 0.0f);
    } catch (...) {
        set_python_error_from_current_exception();
        add_traceback((level_package() + "ostrin.clipped_stddev_csr").c_str(), "ostrin");
        throw python_error();
    }
    for (uint64_t k = 0; k < entries; ++k) {
        const uint32_t gene = static_cast<uint32_t>(indices[k]);
        sums[gene] += data[k];
        sums_of_squares[gene] += data[k] * data[k];
    }
    const ClippedStddev scale(num_cells, clip_val);
    for (uint32_t g = 0; g < num_genes; ++g) clipped_stddev[g] = scale(sums[g], sums_of_squares[g]);
}

// CSC (genes x cells): each gene's sums are formed by one thread over its stored entries in
// storage order, so the result does not depend on the thread count, and equals the CSR result
// when the cells of every gene are sorted.
// In:  data[indptr[num_genes]], indptr[num_genes + 1], thread_offsets[T + 1] (read when T >= 2)
// Out: clipped_stddev[num_genes]
// Pre: T = min(num_genes, num_threads); thread_offsets are plimso's nnz-balanced gene
// boundaries for T parts.
// Cost: O(stored entries); no allocation. It cannot fail in its arithmetic; an error handed
// back by its region is reported through the unraisable-error hook, not raised.
template <class I>
void clipped_stddev_csc(const float* data, const I* indptr, uint64_t num_cells, uint32_t num_genes,
                        float clip_val, float* clipped_stddev, uint32_t num_threads,
                        const uint32_t* thread_offsets) {
    const ClippedStddev scale(num_cells, clip_val);
    auto genes = [&](uint32_t first, uint32_t end) {
        for (uint32_t g = first; g < end; ++g) {
            float sum = 0.0f, sum_of_squares = 0.0f;
            for (I k = indptr[g]; k < indptr[g + 1]; ++k) {
                sum += data[k];
                sum_of_squares += data[k] * data[k];
            }
            clipped_stddev[g] = scale(sum, sum_of_squares);
        }
    };
    const uint32_t T = thread_count(num_threads, num_genes);
    if (T <= 1) return genes(0, num_genes);
    try {
        parallel(T, [&](uint32_t t) { genes(thread_offsets[t], thread_offsets[t + 1]); }, OnError::finish_shares);
    } catch (...) {
        set_python_error_from_current_exception();
        report_unraisable((level_package() + "ostrin.clipped_stddev_csc").c_str());
    }
}

}  // namespace velto::ostrin
