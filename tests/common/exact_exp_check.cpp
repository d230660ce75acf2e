// Every float through exp_row, in rows of 1 to 100 values, against the maths library's expf.
// Prints the first mismatches and exits 1 if there is any.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/exact_exp.hpp"

int main() {
    // 64-bit, since 2^32 itself does not fit in 32 bits; the patterns form 65536 blocks.
    constexpr uint64_t patterns = uint64_t(1) << 32, block = uint64_t(1) << 16, widest = 100;
    uint64_t mismatches = 0;
#pragma omp parallel for schedule(dynamic) reduction(+ : mismatches)
    for (uint64_t start = 0; start < patterns; start += block) {
        float x[widest], y[widest];
        // Block 0 starts with width 1, block 99 with 100, and a width of 100 is followed by 1.
        for (uint64_t first = start, width = 1 + start / block % widest; first < start + block;
             first += width, width = width % widest + 1) {
            // Cuts the last row at the block's end: block 0 finishes with 85 values instead of 99.
            const uint64_t n = std::min(width, start + block - first);
            for (uint64_t i = 0; i < n; ++i) {
                const uint32_t bits = uint32_t(first + i);
                std::memcpy(&x[i], &bits, sizeof(float));
            }
            velto::exp_row(x, y, n);
            for (uint64_t i = 0; i < n; ++i) {
                const float expected = std::exp(x[i]);
                // Compares bits, so -0 differs from +0 and NaNs must match exactly. The reduction
                // gives each thread a private count, so the limit of ten lines applies per thread.
                if (std::memcmp(&expected, &y[i], sizeof(float)) != 0 && ++mismatches <= 10)
                    std::printf("expf(%a) = %a, exp_row gives %a\n", x[i], expected, y[i]);
            }
        }
    }
    std::printf("%llu mismatches\n", static_cast<unsigned long long>(mismatches));
    return mismatches == 0 ? 0 : 1;
}
