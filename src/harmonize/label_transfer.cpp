// label_transfer: each query cell takes the most common label among its reference neighbours,
// with the fraction of neighbours that carry it, and optionally the runner-up.
#include <vector>

#include "common/checks.hpp"
#include "common/parallel.hpp"
#include "common/module.hpp"
#include "harmonize/functions.hpp"

namespace velto::harmonize {
namespace {

struct Vote {
    uint32_t best, best_count, second, second_count;
};

// The lowest label with the highest count, and (with_runner_up) the lowest label with the
// highest count among the others: ties always go to the lower label.
// Pre: counts has at least two entries.
template <bool with_runner_up>
Vote vote(const uint32_t* counts, uint32_t num_cell_types) {
    Vote v = counts[0] < counts[1] ? Vote{1, counts[1], 0, counts[0]} : Vote{0, counts[0], 1, counts[1]};
    for (uint32_t c = 2; c < num_cell_types; ++c) {
        if (counts[c] > v.best_count) {
            if constexpr (with_runner_up) v.second = v.best, v.second_count = v.best_count;
            v.best = c, v.best_count = counts[c];
        } else if (with_runner_up && counts[c] > v.second_count) {
            v.second = c, v.second_count = counts[c];
        }
    }
    return v;
}

struct Transfer {
    View<const uint32_t, 2> neighbors;
    View<const uint32_t> labels;
    uint32_t num_cell_types;
    View<uint32_t> cell_types;
    View<float> confidences;
    View<uint32_t> next_best_cell_types;
    View<float> next_best_confidences;
    float inv_num_neighbors;

    // In:  neighbors[cell, :] indices into labels, whose codes are below num_cell_types.
    // Out: the vote of cells [first, end), written by their owner only.
    // Cost: O(num_neighbors + num_cell_types) per cell; `counts` is reused, never reallocated.
    template <bool with_runner_up>
    void cells(uint64_t first, uint64_t end, uint32_t* counts) const {
        const uint64_t k = uint64_t(neighbors.cols());
        for (uint64_t cell = first; cell < end; ++cell) {
            std::fill(counts, counts + num_cell_types, 0u);
            const uint32_t* row = neighbors.row(Py_ssize_t(cell));
            for (uint64_t j = 0; j < k; ++j) ++counts[labels[row[j]]];
            const Vote v = vote<with_runner_up>(counts, num_cell_types);
            cell_types[cell] = v.best;
            confidences[cell] = float(v.best_count) * inv_num_neighbors;
            if constexpr (with_runner_up) {
                next_best_cell_types[cell] = v.second;
                next_best_confidences[cell] = float(v.second_count) * inv_num_neighbors;
            }
        }
    }

    template <bool with_runner_up>
    void run(uint32_t num_threads) const {
        const uint64_t num_cells = uint64_t(neighbors.rows());
        const uint32_t T = thread_count(num_threads, num_cells);
        if (T <= 1) {
            std::vector<uint32_t> counts(num_cell_types);
            cells<with_runner_up>(0, num_cells, counts.data());
            return;
        }
        // Each thread sizes its own counters; one that cannot skips its share and the error is
        // raised after the others have finished theirs.
        std::vector<std::vector<uint32_t>> thread_counts(T);
        parallel(
            T,
            [&](uint32_t t) {
                thread_counts[t].resize(num_cell_types);
                cells<with_runner_up>(split_point(num_cells, t, T), split_point(num_cells, t + 1, T),
                                      thread_counts[t].data());
            },
            OnError::finish_shares);
    }
};

PyObject* label_transfer(Call& call) {
    Transfer transfer{call.input<uint32_t, 2>(0),        call.input<uint32_t>(1),
                      call.scalar<uint32_t>(2),          call.output<uint32_t>(3),
                      call.output<float>(4),             call.output_or_empty<uint32_t>(5),
                      call.output_or_empty<float>(6),    0.0f};
    const auto num_threads = call.scalar<uint32_t>(7);
    // The vote reads the counters of labels 0 and 1 whatever the codes present.
    if (transfer.num_cell_types < 2) raise_value_error("num_cell_types must be at least 2");
    const uint64_t num_cells = uint64_t(transfer.neighbors.rows());
    require::at_least("cell_types", transfer.cell_types.size(), num_cells, "the number of query cells");
    require::at_least("confidences", transfer.confidences.size(), num_cells, "the number of query cells");
    const bool with_runner_up = !transfer.next_best_cell_types.empty();
    if (with_runner_up) {
        require::at_least("next_best_cell_types", transfer.next_best_cell_types.size(), num_cells,
                          "the number of query cells");
        require::at_least("next_best_confidences", transfer.next_best_confidences.size(), num_cells,
                          "the number of query cells");
    }
    transfer.inv_num_neighbors = float(1.0 / double(uint32_t(transfer.neighbors.cols())));
    if (with_runner_up)
        transfer.run<true>(num_threads);
    else
        transfer.run<false>(num_threads);
    Py_RETURN_NONE;
}

}  // namespace

void add_label_transfer(ModuleBuilder& m) {
    m.add("label_transfer",
          {"neighbors", "original_cell_type_column", "num_cell_types", "cell_types", "confidences",
           "next_best_cell_types", "next_best_confidences", "num_threads"},
          label_transfer);
}

}  // namespace velto::harmonize
