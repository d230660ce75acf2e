// Every float through exp_row and log_row, in rows of 1 to 100 values, against the maths
// library's expf and logf. Prints the first mismatches and exits 1 if there is any.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/exact_rows.hpp"

template <class Row, class Library>
uint64_t mismatches_of(const char* name, Row row, Library library) {
    constexpr uint64_t patterns = uint64_t(1) << 32, block = uint64_t(1) << 16, widest = 100;
    uint64_t mismatches = 0;
#pragma omp parallel for schedule(dynamic) reduction(+ : mismatches)
    for (uint64_t start = 0; start < patterns; start += block) {
        float x[widest], y[widest];
        for (uint64_t first = start, width = 1 + start / block % widest; first < start + block;
             first += width, width = width % widest + 1) {
            const uint64_t n = std::min(width, start + block - first);
            for (uint64_t i = 0; i < n; ++i) {
                const uint32_t bits = uint32_t(first + i);
                std::memcpy(&x[i], &bits, sizeof(float));
            }
            row(x, y, n);
            for (uint64_t i = 0; i < n; ++i) {
                const float expected = library(x[i]);
                if (std::memcmp(&expected, &y[i], sizeof(float)) != 0 && ++mismatches <= 10)
                    std::printf("%s(%a) = %a, the row gives %a\n", name, x[i], expected, y[i]);
            }
        }
    }
    std::printf("%s: %llu mismatches\n", name, static_cast<unsigned long long>(mismatches));
    return mismatches;
}

int main() {
    const uint64_t exp_mismatches = mismatches_of("expf", velto::exp_row, [](float v) { return std::exp(v); });
    const uint64_t log_mismatches = mismatches_of("logf", velto::log_row, [](float v) { return std::log(v); });
    return exp_mismatches + log_mismatches == 0 ? 0 : 1;
}
