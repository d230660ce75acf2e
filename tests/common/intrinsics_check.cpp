// The emulated build's own versions of 512-bit intrinsics (common/intrinsics_emulated.hpp),
// callable through ctypes: each takes its vectors' lanes from arrays and writes its result's
// lanes to one. Built by tests/common/test_intrinsics_emulated.py with the emulated level's
// arguments.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "common/intrinsics.hpp"

#if !defined(VELTO_EMULATE_512)
#error "intrinsics_check.cpp checks the emulated intrinsics: build it with -DVELTO_EMULATE_512"
#endif

namespace {
__m512i load512(const void* p) { return _mm512_loadu_si512(p); }
__m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
}  // namespace

extern "C" {

unsigned cmplt_epu64_mask(const void* a, const void* b) { return _mm512_cmplt_epu64_mask(load512(a), load512(b)); }

unsigned mask_cmpeq_epi32_mask(unsigned k1, const void* a, const void* b) {
    return _mm256_mask_cmpeq_epi32_mask(__mmask8(k1), load256(a), load256(b));
}

void cvtepi64_pd(const void* a, double* out) { _mm512_storeu_pd(out, _mm512_cvtepi64_pd(load512(a))); }

void cvtepu32_epi64(const void* a, void* out) { _mm512_storeu_si512(out, _mm512_cvtepu32_epi64(load256(a))); }

void maskz_slli_epi64(unsigned k, const void* a, unsigned imm8, void* out) {
    _mm512_storeu_si512(out, _mm512_maskz_slli_epi64(__mmask8(k), load512(a), imm8));
}

void maskz_sllv_epi64(unsigned k, const void* a, const void* count, void* out) {
    _mm512_storeu_si512(out, _mm512_maskz_sllv_epi64(__mmask8(k), load512(a), load512(count)));
}

void stream_si512(void* to, const void* a) {
    _mm512_stream_si512(to, load512(a));
    _mm_sfence();
}

void mm256_maskz_loadu_ps(unsigned k, const void* from, void* out) {
    _mm256_storeu_ps(static_cast<float*>(out), _mm256_maskz_loadu_ps(__mmask8(k), from));
}

void mm256_maskz_loadu_epi32(unsigned k, const void* from, void* out) {
    _mm256_storeu_si256(static_cast<__m256i*>(out), _mm256_maskz_loadu_epi32(__mmask8(k), from));
}

void mm512_maskz_loadu_ps(unsigned k, const void* from, void* out) {
    _mm512_storeu_ps(out, _mm512_maskz_loadu_ps(__mmask16(k), from));
}

void mm512_maskz_loadu_pd(unsigned k, const void* from, void* out) {
    _mm512_storeu_pd(out, _mm512_maskz_loadu_pd(__mmask8(k), from));
}

void mm256_mask_storeu_ps(void* to, unsigned k, const void* a) {
    _mm256_mask_storeu_ps(to, __mmask8(k), _mm256_loadu_ps(static_cast<const float*>(a)));
}

void mm512_mask_storeu_ps(void* to, unsigned k, const void* a) {
    _mm512_mask_storeu_ps(to, __mmask16(k), _mm512_loadu_ps(a));
}

// A readable page followed by one that cannot be read or written: the first page's address,
// or null.
void* guarded_page() {
    const long page = sysconf(_SC_PAGESIZE);
    void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    if (mprotect(static_cast<char*>(pages) + page, page, PROT_NONE) != 0) return nullptr;
    return pages;
}
}
