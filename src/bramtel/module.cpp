// bramtel: k-means of principal components. Start-up binds the plimso entries the routines
// call from worker threads, then creates the one function.
#include "common/module.hpp"
#include "plimso/table.hpp"

namespace velto::bramtel {

void add_bramtel(ModuleBuilder& m);

namespace {

void exec(ModuleBuilder& m) {
  using plimso::Entry;
  plimso::bind({Entry::random_uniform, Entry::srand, Entry::randint, Entry::sgemm, Entry::partial_distances,
                Entry::min_heap_sort, Entry::min_heap_replace_top, Entry::pin_blas_threads, Entry::unpin_blas_threads});
  add_bramtel(m);
}

}  // namespace
}  // namespace velto::bramtel

VELTO_MODULE(bramtel, velto::bramtel::exec)
