// The importers' side of plimso's BLAS hold (plimso/blas_threads.hpp says why it exists and why
// the process has one): a module whose region calls BLAS products from its threads holds SciPy's
// BLAS at one thread for the region's whole extent.
#pragma once

#include "plimso/table.hpp"

namespace velto {

// While alive, every product on SciPy's BLAS runs on one thread, and the caller's thread count
// comes back once the last holder of the process (of any module) lets go. Needs the module to
// have bound plimso's pin_blas_threads and unpin_blas_threads; create it before the region.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() { plimso::bound<plimso::Entry::pin_blas_threads>()(); }
  ~SingleThreadedBlas() { plimso::bound<plimso::Entry::unpin_blas_threads>()(); }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;
};

}  // namespace velto
