// Python binding of `sample_mid_near_pairs`.
#include "common/checks.hpp"
#include "common/module.hpp"
#include "embed/functions.hpp"
#include "embed/pair_sampling.hpp"

namespace velto::embed {
namespace {

// The result goes into the caller's mid_near_pairs array, so Python gets None back.
PyObject* sample_mid_near_pairs_call(Call& call) {
    auto X = call.input<float, 2, Layout::c_contiguous>(0);
    auto mid_near_pairs = call.output<uint32_t, 2, Layout::c_contiguous>(1);
    const auto seed = call.scalar<uint64_t>(2);
    const auto num_threads = call.scalar<uint32_t>(3);
    const uint64_t n = X.rows();
    // Checked in 64 bits before the call below narrows n to uint32_t, which would otherwise wrap
    // silently.
    require::at_most("the number of cells", n, UINT32_MAX, "the largest cell number + 1");
    // PairRows carries only a pointer and a width, so the row count must be matched to n here.
    require::rows("mid_near_pairs", mid_near_pairs, n);
    // With M = 20 and n = 26, the last slot excludes the cell and 19 earlier pairs, leaving
    // exactly six.
    const uint64_t M = mid_near_pairs.cols();
    // Every slot needs six acceptable candidates besides the cell and its earlier pairs.
    if (M > 0) require::minimum("the number of cells", n, M + 6, "the mid-near pairs per cell + 6");
    sample_mid_near_pairs(X.data(), uint32_t(X.cols()), uint32_t(n), seed,
                          PairRows<uint32_t>{mid_near_pairs.data(), uint32_t(M)}, num_threads);
    Py_RETURN_NONE;
}

}  // namespace

void add_sample_mid_near_pairs(ModuleBuilder& m) {
    // The position of each name is the index the call reads, from 0 for X to 3 for num_threads, so
    // both must change together.
    m.add("sample_mid_near_pairs", {"X", "mid_near_pairs", "seed", "num_threads"}, sample_mid_near_pairs_call);
}

}  // namespace velto::embed
