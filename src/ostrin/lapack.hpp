// SciPy's single-precision divide-and-conquer SVD (sgesdd), bound once at import under the
// interpreter lock and only read afterwards, so the wrapper may run on any thread.
#pragma once

#include <Python.h>

#include "common/capi.hpp"
#include "common/errors.hpp"

namespace velto::ostrin {

// SciPy's LAPACK table passes every argument by address (Fortran convention).
using lapack_sgesdd_t = void (*)(char*, int*, int*, float*, int*, float*, float*, int*, float*, int*, float*,
                                 int*, int*, int*);

inline constexpr const char* scipy_lapack_module = "scipy.linalg.cython_lapack";
// The capsule name SciPy gives the routine ("s" is its typedef of float).
inline constexpr const char* scipy_sgesdd_tag =
    "void (char *, int *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "__pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, __pyx_t_5scipy_6linalg_13cython_lapack_s *, int *, "
    "int *, int *)";

inline lapack_sgesdd_t lapack_sgesdd = nullptr;

// Binds sgesdd from SciPy's LAPACK table; there is no fallback name.
inline void bind_scipy_lapack() {
    PyObject* capi = function_table(scipy_lapack_module, "__pyx_capi__");
    try {
        lapack_sgesdd = reinterpret_cast<lapack_sgesdd_t>(
            capsule_address(capi, scipy_lapack_module, "sgesdd", scipy_sgesdd_tag, true));
    } catch (...) {
        Py_DECREF(capi);
        throw;
    }
    Py_DECREF(capi);
}

// A = U diag(S) VT for the m x n column-major A (destroyed); returns LAPACK's status (0 on
// success). lwork = -1 only stores the optimal workspace length in work[0].
inline int sgesdd(char jobz, int m, int n, float* a, int lda, float* s, float* u, int ldu, float* vt, int ldvt,
                  float* work, int lwork, int* iwork) {
    int info = 0;
    lapack_sgesdd(&jobz, &m, &n, a, &lda, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info);
    return info;
}

}  // namespace velto::ostrin
