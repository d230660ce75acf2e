// Trimmed mean of M-values: the factor of one sample against the reference sample.
//
// Every operation below has a fixed precision (single unless noted) so that the factor of a
// sample is the same bits whichever thread computes it.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "common/truncate.hpp"
#include "dorvane/ranks.hpp"

namespace velto::dorvane {

// Precision of the count arithmetic; float64 counts keep their logarithms in double.
template <class X>
struct CountOps {
    static constexpr bool wide = std::is_same_v<X, double>;

    static bool skipped(X count) {
        if constexpr (std::is_floating_point_v<X>) return count == 0 || std::isnan(count);
        else return count == 0;
    }
    // log2 of the reference count per unit library size (-inf where the count is 0).
    static float log_normalized(X ref, float inverse_ref_library_size) {
        if constexpr (wide) return float(std::log2(ref * double(inverse_ref_library_size)));
        else return std::log2(float(ref) * inverse_ref_library_size);
    }
    // M: log2 of the count ratio corrected by the relative library size.
    static float log_ratio(X count, X ref, float inverse_relative_library_size) {
        if constexpr (wide)
            return float(std::log2(double(float(count)) / ref *
                                   double(inverse_relative_library_size)));
        else return std::log2(float(count) / float(ref) * inverse_relative_library_size);
    }
    // A: mean of the two log2 counts per unit library size.
    static float abs_expression(X count, float inverse_library_size, float log_normalized_ref) {
        if constexpr (wide)
            return float((std::log2(double(inverse_library_size) * count) +
                          double(log_normalized_ref)) / 2.0);
        else return (std::log2(float(count) * inverse_library_size) + log_normalized_ref) / 2.0f;
    }
};

// Precision of the library-size arithmetic.
template <class L>
struct LibraryOps {
    // L_ref / L_i, rounded to single.
    static float ratio(L ref, L size) {
        if constexpr (std::is_same_v<L, double>) return float(double(float(ref)) / size);
        else return float(ref) / float(size);
    }
    // 1 / L, rounded to single.
    static float inverse(L size) {
        if constexpr (std::is_same_v<L, float>) return 1.0f / size;
        else return float(1.0 / double(size));
    }
    // L times the scaled factor, rounded to single.
    static float effective(L size, float factor) {
        if constexpr (std::is_same_v<L, double>) return float(size * double(factor));
        else return float(size) * factor;
    }
};

// Scratch of one sample, sized once to the number of genes and refilled from position 0.
template <class X>
struct SampleWork {
    std::vector<float> logR, absE, logR_rank, absE_rank;
    std::vector<X> counts, ref_counts;
    std::vector<uint32_t> indices;
    std::vector<uint64_t> sort_items, sort_buffer;  // scratch of the rank sorts

    void resize(uint32_t num_genes) {
        logR.resize(num_genes);
        absE.resize(num_genes);
        logR_rank.resize(num_genes);
        absE_rank.resize(num_genes);
        counts.resize(num_genes);
        ref_counts.resize(num_genes);
        indices.resize(num_genes);
        sort_items.resize(num_genes);
        sort_buffer.resize(num_genes);
    }
};

// What every sample shares: the reference row and the call's scalars.
template <class X>
struct Reference {
    const X* row;                       // X[ref_sample, :]
    const float* log_normalized_X_ref;  // [num_genes]
    float inverse_ref_library_size;
    uint32_t num_genes;
    float logratio_trim, sum_trim, A_cutoff;
};

// Is rank inside the 1-based window [low + 1, high]? low + 1 is formed in unsigned 32-bit.
inline bool in_window(float rank, uint32_t low, uint32_t high) {
    return float(low + 1u) <= rank && rank <= float(high);
}

// Unscaled TMM factor of one sample against the reference.
// In:  row[num_genes] of the sample; ref as above.
// Out: nothing but the result; work is scratch sized to num_genes.
// Cost: one pass over the genes, two sorts of the kept genes, one pass over them.
template <class X>
float sample_factor(const X* row, float inverse_relative_library_size, float inverse_library_size,
                    const Reference<X>& ref, SampleWork<X>& work) {
    using Ops = CountOps<X>;
    uint32_t n = 0;
    bool large_enough_logR = false;
    for (uint32_t g = 0; g < ref.num_genes; ++g) {
        const X ref_count = ref.row[g];
        if (Ops::skipped(ref_count)) continue;
        const X count = row[g];
        if (Ops::skipped(count)) continue;
        const float M = Ops::log_ratio(count, ref_count, inverse_relative_library_size);
        const float A = Ops::abs_expression(count, inverse_library_size,
                                            ref.log_normalized_X_ref[g]);
        if (!(A > ref.A_cutoff)) continue;
        work.logR[n] = M;
        work.absE[n] = A;
        work.counts[n] = count;
        work.ref_counts[n] = ref_count;
        ++n;
        large_enough_logR |= std::fabs(double(M)) >= 1e-6;
    }
    if (!large_enough_logR) return 1.0f;

    // Trim bounds in unsigned 32 bits: a negative product wraps, and n - low wraps for a product
    // above n; either leaves its window empty.
    const uint32_t loL = truncate_low32(float(n) * ref.logratio_trim), hiL = n - loL;
    const uint32_t loS = truncate_low32(float(n) * ref.sum_trim), hiS = n - loS;
    average_ranks(work.logR.data(), work.indices.data(), work.logR_rank.data(), n,
                  work.sort_items.data(), work.sort_buffer.data());
    average_ranks(work.absE.data(), work.indices.data(), work.absE_rank.data(), n,
                  work.sort_items.data(), work.sort_buffer.data());

    const float total_inverse_library_size = inverse_library_size + ref.inverse_ref_library_size;
    float sum = 0.0f, total_weight = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        if (!in_window(work.logR_rank[j], loL, hiL) || !in_window(work.absE_rank[j], loS, hiS))
            continue;
        const float variance = float((1.0 / double(work.ref_counts[j]) +
                                      1.0 / double(work.counts[j])) -
                                     double(total_inverse_library_size));
        sum += work.logR[j] / variance;
        total_weight += 1.0f / variance;
    }
    const float factor = std::pow(2.0f, sum / total_weight);
    return std::isnan(factor) ? 1.0f : factor;
}

}  // namespace velto::dorvane
