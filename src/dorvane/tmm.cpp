// calc_dorvane: effective library sizes by trimmed mean of M-values against a reference sample.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "dorvane/tmm.hpp"

namespace velto::dorvane {
namespace {

// Element types that library sizes come in.
using library_set = types<int64_t, uint64_t, float, double>;

// Rejects what would leave nothing to compute, or a reference that is not a sample, before
// anything is allocated or written.
void check_shape(uint32_t num_samples, uint32_t num_genes, uint32_t ref_sample) {
    if (num_samples == 0) throw std::invalid_argument("X has no samples");
    if (num_genes == 0) throw std::invalid_argument("X has no genes");
    if (ref_sample >= num_samples)
        throw std::invalid_argument("ref_sample " + std::to_string(ref_sample) +
                                    " is not a sample of X, which has " +
                                    std::to_string(num_samples));
}

// Rescales the factors to geometric mean 1 and turns them into effective library sizes.
template <class L>
void scale_to_library_sizes(float* dorvane, const L* library_size, uint32_t num_samples) {
    float log_sum = 0.0f;
    for (uint32_t i = 0; i < num_samples; ++i) log_sum += std::log(dorvane[i]);
    const float scale = std::exp(-1.0f / float(num_samples) * log_sum);
    for (uint32_t i = 0; i < num_samples; ++i) dorvane[i] *= scale;
    for (uint32_t i = 0; i < num_samples; ++i)
        dorvane[i] = LibraryOps<L>::effective(library_size[i], dorvane[i]);
}

// Samples [begin, end) of part t of T: an explicit split formed in 64 bits.
struct SampleBlock {
    uint32_t begin, end;
};
inline SampleBlock sample_block(uint32_t t, uint32_t T, uint32_t num_samples) {
    return {uint32_t(uint64_t(t) * num_samples / T), uint32_t(uint64_t(t + 1) * num_samples / T)};
}

template <class X, class L>
void calc_dorvane(const View<const X, 2>& counts, float logratio_trim, float sum_trim,
                  float A_cutoff, uint32_t ref_sample, float* dorvane, const L* library_size,
                  uint32_t num_threads) {
    const uint32_t num_samples = uint32_t(counts.rows()), num_genes = uint32_t(counts.cols());
    check_shape(num_samples, num_genes, ref_sample);
    std::vector<float> inverse_relative_library_size(num_samples);
    std::vector<float> log_normalized_X_ref(num_genes);

    const L ref_library_size = library_size[ref_sample];
    for (uint32_t i = 0; i < num_samples; ++i)
        inverse_relative_library_size[i] = LibraryOps<L>::ratio(ref_library_size, library_size[i]);
    const Reference<X> ref{counts.row(ref_sample), log_normalized_X_ref.data(),
                           LibraryOps<L>::inverse(ref_library_size), num_genes,
                           logratio_trim, sum_trim, A_cutoff};
    for (uint32_t g = 0; g < num_genes; ++g)
        log_normalized_X_ref[g] = CountOps<X>::log_normalized(ref.row[g],
                                                              ref.inverse_ref_library_size);

    // One set of work arrays per part, sized by its own thread; a part that cannot size them
    // computes none of its samples while the others finish theirs.
    const uint32_t T = thread_count(num_threads, num_samples);
    const uint32_t parts = T > 1 ? T : 1;
    std::vector<SampleWork<X>> work(parts);
    run(T, [&](uint32_t t) {
        work[t].resize(num_genes);
        const SampleBlock block = sample_block(t, parts, num_samples);
        for (uint32_t i = block.begin; i < block.end; ++i)
            dorvane[i] = sample_factor(counts.row(i), inverse_relative_library_size[i],
                                       LibraryOps<L>::inverse(library_size[i]), ref, work[t]);
    }, OnError::finish_shares);
    scale_to_library_sizes(dorvane, library_size, num_samples);
}

// Arguments in parameter order, None binding as an empty view.
template <class X, class L>
struct CalcDorvane {
    static PyObject* call(Call& call) {
        const auto counts = call.input_or_empty<X, 2>(0);
        const float logratio_trim = call.scalar<float>(1);
        const float sum_trim = call.scalar<float>(2);
        const float A_cutoff = call.scalar<float>(3);
        const uint32_t ref_sample = call.scalar<uint32_t>(4);
        const auto dorvane = call.output_or_empty<float>(5);
        const auto library_size = call.writable_input_or_empty<L>(6);
        const uint32_t num_threads = call.scalar<uint32_t>(7);
        require::at_least("dorvane", dorvane.size(), counts.rows(), "the samples of X");
        require::at_least("library_size", library_size.size(), counts.rows(), "the samples of X");
        calc_dorvane<X, L>(counts, logratio_trim, sum_trim, A_cutoff, ref_sample,
                           dorvane.data(), library_size.data(), num_threads);
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_calc_dorvane(ModuleBuilder& m) {
    m.add_fused<CalcDorvane>("calc_dorvane",
                             {"X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample",
                              "dorvane", "library_size", "num_threads"},
                             var<value_set, 2>{0}, var<library_set>{6});
}

}  // namespace velto::dorvane
