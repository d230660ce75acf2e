// ostrin: principal components of the implicitly standardised count matrix by restarted Lanczos
// bidiagonalisation. Binds sgesdd from SciPy's LAPACK, then its entries of plimso's table.
#include "common/module.hpp"
#include "ostrin/functions.hpp"
#include "ostrin/lapack.hpp"
#include "plimso/table.hpp"

namespace {

void exec_ostrin(velto::ModuleBuilder& module) {
    using velto::plimso::Entry;
    velto::ostrin::bind_scipy_lapack();
    velto::plimso::bind({Entry::norm, Entry::random_normal, Entry::srand, Entry::get_thread_offsets_int32,
                         Entry::get_thread_offsets_int64, Entry::sgemm, Entry::sgemv, Entry::pin_blas_threads,
                         Entry::unpin_blas_threads});
    velto::ostrin::add_irlba(module);
}

}  // namespace

VELTO_MODULE(ostrin, exec_ostrin)
