// Checks exp_values and log_values (src/common/libm_values.hpp) against the C library's expf
// and logf on every single-precision input, bit for bit. Run it on a machine whose C library
// or processor is new to the project:
//   g++ -O2 -std=c++20 -march=x86-64-v4 -ffp-contract=off -fno-math-errno -fopenmp -Isrc \
//       tools/libm_values_check.cpp -o /tmp/libm_values_check && /tmp/libm_values_check
// It prints the number of differing results of each and exits 0 when there are none.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/libm_values.hpp"

int main(int argc, char** argv) {
    // Inputs per call (the optional argument), so that the vector loops' tails are run too.
    const uint64_t total = 1ull << 32, block = argc > 1 ? std::max<uint64_t>(1, std::strtoull(argv[1], nullptr, 10)) : 65536;
    uint64_t exp_differ = 0, log_differ = 0;
#pragma omp parallel for reduction(+ : exp_differ, log_differ) schedule(dynamic, 16)
    for (uint64_t start = 0; start < total; start += block) {
        const uint64_t count = std::min(block, total - start);
        std::vector<float> in(block), exps(block), logs(block);
        for (uint64_t j = 0; j < count; ++j) {
            const uint32_t bits = uint32_t(start + j);
            std::memcpy(&in[j], &bits, sizeof bits);
        }
        velto::exp_values(in.data(), exps.data(), count);
        velto::log_values(in.data(), logs.data(), count);
        for (uint64_t j = 0; j < count; ++j) {
            const float e = std::exp(in[j]), l = std::log(in[j]);
            exp_differ += std::memcmp(&e, &exps[j], sizeof e) != 0;
            log_differ += std::memcmp(&l, &logs[j], sizeof l) != 0;
        }
    }
    std::printf("expf: %llu differ, logf: %llu differ\n", (unsigned long long)exp_differ,
                (unsigned long long)log_differ);
    return exp_differ == 0 && log_differ == 0 ? 0 : 1;
}
