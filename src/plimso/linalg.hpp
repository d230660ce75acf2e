// Single-precision matrix products through SciPy's BLAS, partial squared distances and the
// Euclidean norm. The BLAS pointers are bound once at import (bind_scipy_blas, under the
// interpreter lock) and only read afterwards, so every routine here may run on any thread
// without the lock.
#pragma once

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/arrays.hpp"
#include "common/capi.hpp"
#include "common/errors.hpp"

namespace velto::plimso {

// SciPy's BLAS table passes every argument by address (Fortran convention).
using blas_sgemm_t = void (*)(char*, char*, int*, int*, int*, float*, float*, int*, float*, int*,
                              float*, float*, int*);
using blas_sgemv_t = void (*)(char*, int*, int*, float*, float*, int*, float*, int*, float*, float*,
                              int*);

inline constexpr const char* scipy_blas_module = "scipy.linalg.cython_blas";
// The capsule names SciPy gives these routines ("s" is its typedef of float).
inline constexpr const char* scipy_sgemm_tag =
    "void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *)";
inline constexpr const char* scipy_sgemv_tag =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "__pyx_t_5scipy_6linalg_11cython_blas_s *, int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *, __pyx_t_5scipy_6linalg_11cython_blas_s *, __pyx_t_5scipy_6linalg_11cython_blas_s *, "
    "int *)";

inline blas_sgemm_t blas_sgemm = nullptr;
inline blas_sgemv_t blas_sgemv = nullptr;

// Binds sgemm and sgemv from SciPy's BLAS table; there is no fallback name.
inline void bind_scipy_blas() {
    PyObject* capi = function_table(scipy_blas_module, "__pyx_capi__");
    try {
        void* sgemm_pointer = capsule_address(capi, scipy_blas_module, "sgemm", scipy_sgemm_tag, true);
        void* sgemv_pointer = capsule_address(capi, scipy_blas_module, "sgemv", scipy_sgemv_tag, true);
        blas_sgemm = reinterpret_cast<blas_sgemm_t>(sgemm_pointer);
        blas_sgemv = reinterpret_cast<blas_sgemv_t>(sgemv_pointer);
    } catch (...) {
        Py_DECREF(capi);
        throw;
    }
    Py_DECREF(capi);
}

// C = alpha * op(A) * op(B) + beta * C, column-major; the arithmetic is the BLAS library's.
inline void sgemm(char transa, char transb, int m, int n, int k, float alpha, const float* a,
                  int lda, const float* b, int ldb, float beta, float* c, int ldc) {
    blas_sgemm(&transa, &transb, &m, &n, &k, &alpha, const_cast<float*>(a), &lda,
               const_cast<float*>(b), &ldb, &beta, c, &ldc);
}

// y = alpha * op(A) * x + beta * y, column-major.
inline void sgemv(char trans, int m, int n, float alpha, const float* a, int lda, const float* x,
                  int incx, float beta, float* y, int incy) {
    blas_sgemv(&trans, &m, &n, &alpha, const_cast<float*>(a), &lda, const_cast<float*>(x), &incx,
               &beta, y, &incy);
}

// out[i*S + j] = norms[j] - 2 * <A row i, B row j> for i < nA, j < nB; columns nB .. S-1 of
// out are left alone. A is nA x d and B is nB x d, row-major and dense.
// Pre: d >= 1 and S >= nB (BLAS's own argument rules). The query's norm is not added.
inline void partial_distances(const float* A, const float* B, const float* norms, float* out,
                              const uint32_t nA, const uint32_t nB, const uint32_t S,
                              const uint32_t d) {
    for (uint32_t i = 0; i < nA; ++i) {
        float* row = out + static_cast<uint64_t>(i) * S;
        const bool overlap = row < norms + nB && norms < row + nB;
        if (!overlap && nB >= 4) {
            std::memcpy(row, norms, sizeof(float) * nB);
        } else {
            for (uint32_t j = 0; j < nB; ++j) row[j] = norms[j];
        }
    }
    // Row-major out (nA x nB, stride S) is column-major nB x nA with leading dimension S.
    sgemm('T', 'N', static_cast<int>(nB), static_cast<int>(nA), static_cast<int>(d), -2.0f, B,
          static_cast<int>(d), A, static_cast<int>(d), 1.0f, out, static_cast<int>(S));
}

// Euclidean length in single precision with a fixed lane order, so the result is the same
// bit for bit on every build: two 4-lane accumulators over blocks of eight, folded as
// (s0 + s2) + (s1 + s3), then the tail added in order.
inline float norm(ArrayView v) {
    const Py_ssize_t n = v.shape[0];
    if (n <= 0) return 0.0f;
    const float* x = reinterpret_cast<const float*>(v.data);
    float total = 0.0f;
    Py_ssize_t i = 0;
    if (n >= 8) {
        float low[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float high[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (; i + 8 <= n; i += 8) {
            for (int lane = 0; lane < 4; ++lane) {
                low[lane] += x[i + lane] * x[i + lane];
                high[lane] += x[i + 4 + lane] * x[i + 4 + lane];
            }
        }
        float s[4];
        for (int lane = 0; lane < 4; ++lane) s[lane] = high[lane] + low[lane];
        total = (s[0] + s[2]) + (s[1] + s[3]);
    }
    for (; i < n; ++i) total += x[i] * x[i];
    return std::sqrt(total);
}

}  // namespace velto::plimso
