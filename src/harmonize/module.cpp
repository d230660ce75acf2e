// harmonize: Harmony batch correction of principal components (parallel and serial forms),
// label transfer over neighbours, and L2 row normalisation. Binds SciPy's sgemm and sgemv,
// then plimso's bin counts and random draws.
#include "common/module.hpp"
#include "harmonize/functions.hpp"
#include "plimso/linalg.hpp"
#include "plimso/table.hpp"

namespace velto::harmonize {
namespace {

void exec(ModuleBuilder& m) {
    using plimso::Entry;
    plimso::bind_scipy_blas();
    plimso::bind({Entry::bin_count_nogil_int32, Entry::bin_count_nogil_int64, Entry::bin_count_nogil_uint32,
                  Entry::bin_count_nogil_uint64, Entry::srand, Entry::randint, Entry::pin_blas_threads,
                  Entry::unpin_blas_threads});
    add_harmony(m);
    add_harmony_original(m);
    add_label_transfer(m);
    add_normalize_rows(m);
}

}  // namespace
}  // namespace velto::harmonize

VELTO_MODULE(harmonize, velto::harmonize::exec)
