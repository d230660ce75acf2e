// The arguments both Harmony forms share, bound in parameter order and checked once at entry
// (ValueError before anything is written), and the sizes every working array is formed from.
#pragma once

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <new>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "harmonize/rows.hpp"

namespace velto::harmonize {

// Parameter names in order; `harmony` adds "num_threads".
#define VELTO_HARMONY_PARAMETERS                                                                                \
    "PCs", "Z", "Y", "R", "batch_labels", "num_batches", "max_iterations", "max_clustering_iterations",          \
        "block_proportion", "tolerance", "early_stopping", "clustering_tolerance", "theta", "tau", "alpha", "sigma", \
        "chunk_size", "seed", "verbose"

// A working-array length: the product of `sizes`, formed without wrapping; a length no heap
// can hold raises MemoryError.
struct too_large : std::bad_alloc {
    const char* what() const noexcept override { return "a working array of harmony would not fit in memory"; }
};
inline uint64_t elements(std::initializer_list<uint64_t> sizes) {
    // After each check the total is at most PTRDIFF_MAX / 4, which is below 2^61, so multiplying
    // by one more 64-bit factor stays below 2^125 and cannot wrap the 128-bit type. Checking only
    // at the end would lose that bound.
    unsigned __int128 total = 1;
    for (uint64_t size : sizes) {
        total *= size;
        if (total > uint64_t(PTRDIFF_MAX) / sizeof(float)) throw too_large();
    }
    return uint64_t(total);
}

// Members are initialised in declaration order, whatever the order of the initialiser list, so the
// declarations must keep the parameter order for arguments to be bound in that order. The sizes
// further down hold zero until size() has run.
struct HarmonyArguments {
    View<const float, 2> PCs;
    // Z and Y are read as well as written: the initial assignments come from their dot products.
    View<float, 2> Z, Y, R;
    View<const uint32_t> batch_labels;
    uint32_t num_batches;
    uint32_t max_iterations;
    uint32_t max_clustering_iterations;
    float block_proportion, tolerance;
    bool early_stopping;
    float clustering_tolerance, theta, tau, alpha, sigma;
    uint32_t chunk_size;
    uint64_t seed;
    bool verbose;
    // Stays 1 for the form that takes no such parameter, which also lets it pass the positive
    // check.
    uint32_t num_threads = 1;

    // Sizes of the call.
    uint64_t num_cells = 0, num_PCs = 0, num_clusters = 0;
    // Counts are rounded up, so the last chunk or block may be short; chunk_rows is the most rows
    // a chunk can have and sizes the per-thread scratch.
    uint64_t num_chunks = 0, chunk_rows = 0, block_size = 0, max_chunks_per_block = 0, num_blocks = 0;
    // prepare_chunk scales the dot products by the first, and finish_chunk folds the second into
    // the diversity factors, so the constant exponential is computed once per call.
    float two_over_sigma = 0, exp_neg_two_over_sigma = 0;

    // The products read packed rows, so 2-D arrays with padded rows are refused.
    explicit HarmonyArguments(Call& call, bool with_threads)
        : PCs(call.input<float, 2, Layout::c_contiguous>(0)),
          Z(call.output<float, 2, Layout::c_contiguous>(1)),
          Y(call.output<float, 2, Layout::c_contiguous>(2)),
          R(call.output<float, 2, Layout::c_contiguous>(3)),
          batch_labels(call.input<uint32_t>(4)),
          num_batches(call.scalar<uint32_t>(5)),
          max_iterations(call.scalar<uint32_t>(6)),
          max_clustering_iterations(call.scalar<uint32_t>(7)),
          block_proportion(call.scalar<float>(8)),
          tolerance(call.scalar<float>(9)),
          early_stopping(call.flag(10)),
          clustering_tolerance(call.scalar<float>(11)),
          theta(call.scalar<float>(12)),
          tau(call.scalar<float>(13)),
          alpha(call.scalar<float>(14)),
          sigma(call.scalar<float>(15)),
          chunk_size(call.scalar<uint32_t>(16)),
          seed(call.scalar<uint64_t>(17)),
          verbose(call.flag(18)) {
        if (with_threads) num_threads = call.scalar<uint32_t>(19);
        // Must come before size(), which divides by chunk_size and by a block size that is zero
        // when there are no cells.
        check();
        size();
    }

    Rows pcs() const { return Rows(PCs); }
    Rows z() const { return Rows(Z); }
    Rows y() const { return Rows(Y); }
    Rows r() const { return Rows(R); }

 private:
    void check() const {
        require::positive("num_threads", num_threads);
        require::positive("num_batches", num_batches);
        require::positive("chunk_size", chunk_size);
        require::positive("max_clustering_iterations", max_clustering_iterations);
        // Written as a negation so that NaN is refused too. Infinity passes, and size() turns it
        // into one block of all cells.
        if (!(block_proportion > 0.0f)) {
            char value[64];
            std::snprintf(value, sizeof value, "%g", double(block_proportion));
            raise_value_error("block_proportion must be positive, not %s", value);
        }
        // Z fixes the cells and components and Y the clusters; the other arrays are measured
        // against these, so a mismatch is reported under the other array's name.
        const uint64_t cells = uint64_t(Z.rows()), pcs = uint64_t(Z.cols()), clusters = uint64_t(Y.rows());
        require::positive("the number of cells (rows of Z)", cells);
        require::positive("the number of components (columns of Z)", pcs);
        require::positive("the number of clusters (rows of Y)", clusters);
        require::shape("PCs", PCs, cells, pcs);
        require::shape("Y", Y, clusters, pcs);
        require::shape("R", R, cells, clusters);
        require::equal("batch_labels", uint64_t(batch_labels.size()), cells, "the rows of Z");
        // Every extent reaches BLAS as an int.
        for (auto [name, value] : {std::pair{"the number of cells", cells}, std::pair{"the number of components", pcs},
                                   std::pair{"the number of clusters", clusters},
                                   std::pair{"num_batches + 1", uint64_t(num_batches) + 1}})
            require::at_most(name, value, INT_MAX, "2147483647");
        // Labels are later used unchecked as row indices into the per-batch sums, where one too
        // large would write outside its slab. The scan stops at the first bad label.
        for (Py_ssize_t i = 0; i < batch_labels.size(); ++i)
            if (batch_labels[i] >= num_batches)
                raise_value_error("batch_labels[%zd] is %u, not below num_batches (%u)", i, batch_labels[i], num_batches);
    }

    void size() {
        num_cells = uint64_t(Z.rows());
        num_PCs = uint64_t(Z.cols());
        num_clusters = uint64_t(Y.rows());
        // With 1000 cells and chunk_size 256 this is 1255 / 256 = 4 chunks, the last of 232 rows.
        num_chunks = (num_cells + chunk_size - 1) / chunk_size;
        chunk_rows = std::min<uint64_t>(chunk_size, num_cells);
        // ceil(cells x block_proportion) in single precision; a block never exceeds the cells.
        const float cells = float(num_cells), product = cells * block_proportion;
        // The comparison comes before the conversion, as a product too large for uint64_t must not
        // be cast. A tiny proportion still gives blocks of one cell. For 1000 cells and 0.05 the
        // product is 50, hence 20 blocks.
        block_size = product >= cells ? num_cells : std::max<uint64_t>(1, uint64_t(std::ceil(product)));
        block_size = std::min(block_size, num_cells);
        // Chunks are counted afresh from each block's start, so none spans two blocks; this bounds
        // the slabs one block needs in assign().
        max_chunks_per_block = (block_size + chunk_size - 1) / chunk_size;
        num_blocks = (num_cells + block_size - 1) / block_size;
        two_over_sigma = 2.0f / sigma;
        exp_neg_two_over_sigma = std::exp(-2.0f / sigma);
    }
};

}  // namespace velto::harmonize
