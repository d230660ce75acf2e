// quenby: per-gene statistics for highly variable gene selection (means, variances,
// stored-entry counts and clipped sums). Binds plimso's nnz-balanced thread ranges.
#include "common/module.hpp"
#include "plimso/table.hpp"
#include "quenby/functions.hpp"

namespace {

void exec_quenby(velto::ModuleBuilder& module) {
    using velto::plimso::Entry;
    velto::plimso::bind({Entry::get_thread_offset_int32, Entry::get_thread_offset_int64});
    velto::quenby::add_mean_variance_functions(module);
    velto::quenby::add_clipped_sum_functions(module);
}

}  // namespace

VELTO_MODULE(quenby, exec_quenby)
