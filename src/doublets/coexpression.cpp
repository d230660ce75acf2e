// compute_obs and compute_S: for every pair of chosen genes i < j, the number of cells holding
// exactly one of the two, and ln of its binomial upper-tail probability under independence.
// Both write only above the diagonal of their (row-padded) square matrices.
#include <algorithm>
#include <cstdint>

#include "common/checks.hpp"
#include "common/dynamic.hpp"
#include "common/parallel.hpp"
#include "doublets/binomial.hpp"
#include "doublets/functions.hpp"

namespace velto::doublets {
namespace {

// Sum pass of row i: obs[i][j] = dc[i] + dc[j] for j > i (modulo 2^32).
inline void sum_row(const uint32_t* detection_counts, uint32_t num_genes, const StridedRows<uint32_t>& obs,
                    uint64_t i) {
    uint32_t* row = obs.row(i);
    for (uint32_t j = uint32_t(i) + 1; j < num_genes; ++j) row[j] = detection_counts[i] + detection_counts[j];
}

// Rows [first, end) of obs owned by part `part` of `parts`: contiguous blocks of genes balanced
// by each gene's expected work in units of 1 / num_cells pair steps: dc[g] times the detections
// of the genes after it (its expected pairs, times num_cells) plus a fixed cost per stored
// position (an inner loop started and left, about a dozen pair steps; without it the last
// block, whose many positions have few later genes, is the slowest by a fifth at 8 threads).
// Any split into disjoint blocks gives the same counts (integer updates, each row written by
// one part), so the detection counts only steer the balance.
struct GeneBlock {
    uint64_t first, end;
};
inline constexpr double position_cost = 12.0;
inline GeneBlock gene_block(const uint32_t* detection_counts, uint32_t num_genes, uint64_t num_cells, uint32_t part,
                            uint32_t parts) {
    if (parts <= 1) return {0, num_genes};
    double all_detections = 0.0, total_work = 0.0;
    const double per_position = position_cost * double(num_cells);
    for (uint32_t g = 0; g < num_genes; ++g) all_detections += detection_counts[g];
    auto work_of = [&](auto each) {
        double before = 0.0;
        for (uint32_t g = 0; g < num_genes; ++g) {
            before += detection_counts[g];
            each(g, double(detection_counts[g]) * (all_detections - before + per_position));
        }
    };
    work_of([&](uint32_t, double work) { total_work += work; });
    if (!(total_work > 0.0)) return {split_point(num_genes, part, parts), split_point(num_genes, part + 1, parts)};
    // boundary(k): the first gene whose preceding work reaches k / parts of the total.
    auto boundary = [&](uint32_t k) -> uint64_t {
        if (k == 0) return 0;
        if (k == parts) return num_genes;
        const double target = total_work * k / parts;
        double done = 0.0;
        uint64_t found = num_genes;
        work_of([&](uint32_t g, double work) {
            if (found == num_genes && done >= target) found = g;
            done += work;
        });
        return found;
    };
    return {boundary(part), boundary(part + 1)};
}

// Pair pass over the genes of one block: for every two stored positions a < b of a row with
// indices[a] in [block.first, block.end), obs[gene a][gene b] -= 2. Genes ascend within a row,
// so the block's positions are one run, found by binary search.
// Pre: genes strictly ascending within rows, below obs's extent.   Cost: O(pairs of the block
// + rows * log(row length)).
template <class I>
void pair_pass(const I* indices, const I* indptr, uint64_t num_cells, const StridedRows<uint32_t>& obs,
               const GeneBlock& block) {
    const auto first = static_cast<I>(block.first), end_gene = static_cast<I>(block.end);
    for (uint64_t cell = 0; cell < num_cells; ++cell) {
        const I* row_end = indices + indptr[cell + 1];
        const I* a = std::lower_bound(indices + indptr[cell], row_end, first);
        for (; a < row_end && *a < end_gene; ++a) {
            uint32_t* row = obs.row(static_cast<uint64_t>(*a));
            for (const I* b = a + 1; b < row_end; ++b) row[*b] -= 2;
        }
    }
}

template <class I>
struct ComputeObs {
    static PyObject* call(Call& call) {
        const auto detection_counts = call.input<uint32_t>(0);
        const auto indices = call.input<I>(1);
        const auto indptr = call.input<I>(2);
        const auto obs_view = call.output<uint32_t, 2>(3);
        const auto num_threads = call.scalar<uint32_t>(4);
        const auto num_genes = static_cast<uint32_t>(detection_counts.size());
        const uint64_t num_cells = require::rows_of(indptr);
        require::spans(indices, indptr, num_cells, "indices");
        require::shape_at_least("obs", obs_view, num_genes, num_genes);
        const StridedRows<uint32_t> obs = obs_view.strided_rows();
        // T = min(num_threads, genes, cells); the pair pass needs every one of its T parts.
        // Each part writes the sums of its own block's rows and then subtracts its pairs from
        // them: one region, and every entry still gets its sum before its subtractions.
        const uint32_t T = thread_count(thread_count(num_threads, num_genes), num_cells);
        run(T, [&](uint32_t part) {
            const GeneBlock block = gene_block(detection_counts.data(), num_genes, num_cells, part, T);
            for (uint64_t i = block.first; i < block.end; ++i) sum_row(detection_counts.data(), num_genes, obs, i);
            pair_pass(indices.data(), indptr.data(), num_cells, obs, block);
        });
        Py_RETURN_NONE;
    }
};

// Row i of S: 0 where obs is 0, else ln P(X >= o) with X ~ Binomial(n, p) and p the chance that
// exactly one of two independent genes of rates p_i, p_j is detected.
inline void tail_row(const StridedRows<const uint32_t>& obs, const float* ps, uint32_t num_genes, uint32_t n,
                     const StridedRows<float>& S, uint64_t i) {
    const double p_i = ps[i];
    const uint32_t* o = obs.row(i);
    float* out = S.row(i);
    for (uint32_t j = uint32_t(i) + 1; j < num_genes; ++j) {
        if (o[j] == 0) {
            out[j] = 0.0f;
            continue;
        }
        const double p_j = ps[j];
        const double p = (1.0 - p_j) * p_i + (1.0 - p_i) * p_j;
        out[j] = static_cast<float>(log_binomial_tail(o[j] - 1, n, p));
    }
}

// About half a millisecond of tails: the least a thread of compute_S is given.
inline constexpr uint64_t min_pairs_per_thread = uint64_t(1) << 16;

PyObject* compute_S(Call& call) {
    const auto obs_view = call.input<uint32_t, 2>(0);
    const auto ps = call.input<float>(1);
    const auto num_cells = call.scalar<uint64_t>(2);
    const auto S_view = call.output<float, 2>(3);
    const auto num_threads = call.scalar<uint32_t>(4);
    const auto num_genes = static_cast<uint32_t>(ps.size());
    require::shape_at_least("obs", obs_view, num_genes, num_genes);
    require::shape_at_least("S", S_view, num_genes, num_genes);
    const StridedRows<const uint32_t> obs = obs_view.strided_rows();
    const StridedRows<float> S = S_view.strided_rows();
    // Only the low 32 bits of num_cells reach the tail computation.
    const auto n = static_cast<uint32_t>(num_cells);
    // Rows shorten towards the end and exact tails cost far more than normal ones: rows are
    // handed out one at a time. The whole triangle of 500 genes is about a millisecond of
    // work, so the team grows only with larger ones.
    const uint64_t pairs = uint64_t(num_genes) * num_genes / 2;
    run_dynamic(threads_for_work(num_threads, pairs, min_pairs_per_thread), num_genes, 1,
                [&](uint64_t i) { tail_row(obs, ps.data(), num_genes, n, S, i); });
    Py_RETURN_NONE;
}

}  // namespace

void add_compute_obs(ModuleBuilder& module) {
    module.add_fused<ComputeObs>("compute_obs", {"detection_counts", "indices", "indptr", "obs", "num_threads"},
                                 var<index_set>{1});
}

void add_compute_S(ModuleBuilder& module) {
    module.add("compute_S", {"obs", "ps", "num_cells", "S", "num_threads"}, compute_S);
}

}  // namespace velto::doublets
