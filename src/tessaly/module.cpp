// tessaly: per-group sums and non-zero counts of count matrices, detection rates, fold changes
// and Pareto-front marker candidates. Binds plimso's nnz-balanced thread ranges.
#include "plimso/table.hpp"
#include "tessaly/functions.hpp"

namespace velto::tessaly {
namespace {

void exec(ModuleBuilder& module) {
    // Bound before any function exists: the CSC routes call them from worker threads.
    plimso::bind({plimso::Entry::get_thread_offset_int32, plimso::Entry::get_thread_offset_int64});
    add_sum_csr(module);
    add_sum_csc(module);
    add_count_csr(module);
    add_count_csc(module);
    add_detection_rates(module);
    add_pareto_front(module);
}

}  // namespace
}  // namespace velto::tessaly

VELTO_MODULE(tessaly, velto::tessaly::exec)
