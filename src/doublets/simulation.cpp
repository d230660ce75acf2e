// get_simulated_doublets_max_nnz and simulate_doublets: doublets joined from random pairs of
// cells. Pairs come from PCG32 seeded with `seed` and coin flips from a second stream seeded
// with seed + 1, so both functions draw the same pairs.
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "common/checks.hpp"
#include "doublets/functions.hpp"
#include "plimso/table.hpp"

namespace velto::doublets {
namespace {

// num_cells is both the number of doublets and the bound of the cell draws: a 32-bit bound
// over rows that indptr holds.
template <class I>
void check_num_cells(const View<const I>& indptr, uint64_t num_cells) {
    if (num_cells >= (uint64_t(1) << 32)) raise_value_error("num_cells must be below 2^32");
    require::at_least("indptr", static_cast<uint64_t>(indptr.size()), num_cells + 1, "num_cells + 1");
}

// The pairs of the num_cells doublets: each(cell_i, cell_j), drawn with replacement in order.
template <class Each>
void each_pair(uint32_t num_cells, uint64_t seed, Each each) {
    const auto randint = plimso::bound<plimso::Entry::randint>();
    uint64_t state = plimso::bound<plimso::Entry::srand>()(seed);
    for (uint64_t sim_index = 1; sim_index <= num_cells; ++sim_index) {
        const uint32_t cell_i = randint(num_cells, &state);
        const uint32_t cell_j = randint(num_cells, &state);
        each(cell_i, cell_j);
    }
}

template <class I>
uint64_t row_length(const I* indptr, uint32_t cell) {
    const I length = indptr[cell + 1] - indptr[cell];
    return length > 0 ? static_cast<uint64_t>(length) : 0;
}

template <class I>
struct MaxNnz {
    static PyObject* call(Call& call) {
        const auto indptr = call.input<I>(0);
        const auto num_cells = call.scalar<uint64_t>(1);
        const auto seed = call.scalar<uint64_t>(2);
        check_num_cells(indptr, num_cells);
        // The two lengths are added in 64 bits: the bound never wraps.
        uint64_t max_nnz = 0;
        each_pair(uint32_t(num_cells), seed, [&](uint32_t cell_i, uint32_t cell_j) {
            max_nnz += row_length(indptr.data(), cell_i) + row_length(indptr.data(), cell_j);
        });
        return check(PyLong_FromUnsignedLongLong(max_nnz));
    }
};

// One doublet row: the merge of two ascending parent rows. A gene in both parents is kept; a
// gene in one is kept when its count exceeds 1 (a NaN count does), else when the next coin flip
// is odd. Flips are drawn in visiting order: the merge, then the rest of cell_i, then of cell_j.
template <class V, class I>
class DoubletWriter {
 public:
    DoubletWriter(const V* data, const I* indices, I* sim_indices, uint64_t coinflip_seed)
        : data_(data), indices_(indices), sim_indices_(sim_indices),
          rand_(plimso::bound<plimso::Entry::rand>()),
          coinflip_state_(plimso::bound<plimso::Entry::srand>()(coinflip_seed)) {}

    // Appends the doublet of rows [i, i_end) and [j, j_end) at position nnz; returns the new nnz.
    uint64_t write(I i, I i_end, I j, I j_end, uint64_t nnz) {
        while (i < i_end && j < j_end) {
            const I gene_i = indices_[i], gene_j = indices_[j];
            if (gene_i == gene_j) {
                sim_indices_[nnz++] = gene_i;
                ++i, ++j;
            } else if (gene_i < gene_j) {
                nnz = keep(i++, nnz);
            } else {
                nnz = keep(j++, nnz);
            }
        }
        for (; i < i_end; ++i) nnz = keep(i, nnz);
        for (; j < j_end; ++j) nnz = keep(j, nnz);
        return nnz;
    }

 private:
    uint64_t keep(I p, uint64_t nnz) {
        // Compared in the count's own type: signed, unsigned or floating point.
        if (!(data_[p] <= V(1)) || (rand_(&coinflip_state_) & 1u)) sim_indices_[nnz++] = indices_[p];
        return nnz;
    }

    const V* data_;
    const I* indices_;
    I* sim_indices_;
    plimso::rand_t rand_;
    uint64_t coinflip_state_;
};

template <class V, class I>
struct SimulateDoublets {
    static PyObject* call(Call& call) {
        const auto data = call.input<V>(0);
        const auto indices = call.input<I>(1);
        const auto indptr = call.input<I>(2);
        const auto sim_indices = call.output<I>(3);
        const auto sim_indptr = call.output<I>(4);
        const auto num_cells = call.scalar<uint64_t>(5);
        const auto seed = call.scalar<uint64_t>(6);
        check_num_cells(indptr, num_cells);
        require::csr_entries(data, indices, indptr, num_cells);
        require::at_least("sim_indptr", static_cast<uint64_t>(sim_indptr.size()), num_cells + 1, "num_cells + 1");
        const auto capacity = static_cast<uint64_t>(sim_indices.size());
        constexpr uint64_t largest_offset = static_cast<uint64_t>(std::numeric_limits<I>::max());

        DoubletWriter<V, I> writer(data.data(), indices.data(), sim_indices.data(), seed + 1);
        const I* offsets = indptr.data();
        uint64_t nnz = 0, sim_index = 0;
        sim_indptr[0] = 0;
        each_pair(uint32_t(num_cells), seed, [&](uint32_t cell_i, uint32_t cell_j) {
            // Once per doublet, before its entries: the row fits in sim_indices (never fires
            // when the capacity is at least get_simulated_doublets_max_nnz's result).
            const uint64_t bound = nnz + row_length(offsets, cell_i) + row_length(offsets, cell_j);
            if (bound > capacity)
                raise_value_error("sim_indices is too short for the simulated doublets (%llu < %llu)",
                                  static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(bound));
            nnz = writer.write(offsets[cell_i], offsets[cell_i + 1], offsets[cell_j], offsets[cell_j + 1], nnz);
            if (nnz > largest_offset)
                throw std::overflow_error("the simulated doublets hold more entries than int32 indices can address");
            sim_indptr[++sim_index] = static_cast<I>(nnz);
        });
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_simulated_doublets(ModuleBuilder& module) {
    module.add_fused<MaxNnz>("get_simulated_doublets_max_nnz", {"indptr", "num_cells", "seed"}, var<index_set>{0});
    module.add_fused<SimulateDoublets>(
        "simulate_doublets", {"data", "indices", "indptr", "sim_indices", "sim_indptr", "num_cells", "seed"},
        var<value_set>{0}, var<index_set>{1});
}

}  // namespace velto::doublets
