// filvor: approximate k nearest neighbours in squared Euclidean distance, searching only the
// cells of each query's nearest k-means clusters. Start-up binds plimso's distance and heap
// entries (called from worker threads) and creates filvor_self and filvor_cross.
#include "common/module.hpp"
#include "filvor/functions.hpp"
#include "plimso/table.hpp"

namespace velto::filvor {
namespace {

void exec(ModuleBuilder& m) {
    using plimso::Entry;
    plimso::bind({Entry::partial_distances, Entry::max_heap_sort, Entry::max_heap_replace_top, Entry::pin_blas_threads,
                  Entry::unpin_blas_threads});
    add_search_functions(m);
}

}  // namespace
}  // namespace velto::filvor

VELTO_MODULE(filvor, velto::filvor::exec)
