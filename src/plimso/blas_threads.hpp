// The thread count of the BLAS that plimso's products run on, held at one thread while a call's
// region multiplies on threads of its own.
//
// Why hold it: OpenBLAS keeps a thread pool of its own, so a region whose T threads each call a
// product would fan every call out into that pool as well (T x pool threads fighting over the
// cores: 30 s instead of 0.4 s for 8 threads of small products). And its sums depend on its
// thread count: SciPy's OpenBLAS gives other last bits at 1 and at 3 threads on the search's
// tile shapes. A region's products must therefore all run on one BLAS thread, whatever else runs
// in the process, for its results to be those of the same call alone.
//
// Why one hold for the process: SciPy's OpenBLAS is a pthreads build whose thread count is one
// setting for the whole process (its openblas_set_num_threads_local sets that same count). So
// every module's calls, at both levels, share one holder count: the first holder saves the
// count and sets 1, the last gives the saved count back. While any call holds it, other
// threads' products on that library run on one thread too; no other library is touched.
#pragma once

namespace velto::plimso {

// Finds the thread count of the library behind `routine` (SciPy's sgemm: the library its BLAS
// wrappers call), to be held from then on. A BLAS without OpenBLAS's count functions is left as
// it is. Call once, after binding SciPy's BLAS.
void hold_blas_behind(const void* routine);

// The table's pair, which every module calls around its regions.
struct BlasPin {
  void (*pin)();
  void (*unpin)();
};
// The process's one pair, left by the first plimso of either level to start (call with the
// lock held).
const BlasPin& process_blas_pin();

}  // namespace velto::plimso
