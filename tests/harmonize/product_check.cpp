// harmonize's product kernel (harmonize/products.hpp), callable through ctypes, and the sums it
// must give written plainly: each element's products in order of the inner index, one fused
// multiply-add at a time from zero, times alpha last, as the BLAS's 512-bit kernels form them.
// Built by test_product_kernel.py for the 512-bit level, real or emulated.
#include <cmath>
#include <cstdint>

#include "harmonize/products.hpp"

#if !defined(VELTO_WIDE_VECTORS)
#error "product_check.cpp checks the 512-bit kernel: build it for AVX-512 or with -DVELTO_EMULATE_512"
#endif

extern "C" {

// C (rows x cols, packed) = alpha A B for B inner x cols (packed); element (r, q) of A at
// a[r * row_step + q * inner_step].
void kernel_product(const float* a, uint64_t row_step, uint64_t inner_step, uint64_t rows, uint64_t inner,
                    const float* b, uint64_t cols, float alpha, float* c) {
    using namespace velto::harmonize;
    product(Factor{a, row_step, inner_step}, inner, b, cols, alpha, Rows(c, rows, cols));
}

void sequential_product(const float* a, uint64_t row_step, uint64_t inner_step, uint64_t rows, uint64_t inner,
                        const float* b, uint64_t cols, float alpha, float* c) {
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (uint64_t q = 0; q < inner; ++q) sum = std::fma(a[r * row_step + q * inner_step], b[q * cols + j], sum);
            c[r * cols + j] = alpha * sum;
        }
}
}
