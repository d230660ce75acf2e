// tarvel: sparse-matrix kernels over CSR arrays. Start-up checks the interpreter's `type`,
// binds plimso's row ranges and creates the 26 functions in their published order.
#include "common/module.hpp"
#include "plimso/table.hpp"
#include "tarvel/functions.hpp"

namespace velto::tarvel {
namespace {

// The size of a heap type object under CPython 3.13.
constexpr Py_ssize_t type_object_size = 928;

void exec(ModuleBuilder& m) {
    check_type_size("builtins", "type", type_object_size, Larger::warn);
    // Bound before any function exists: the row-parallel kernels call them from worker threads.
    plimso::bind({plimso::Entry::get_thread_offset_int32, plimso::Entry::get_thread_offset_int64});
    using Add = void (*)(ModuleBuilder&);
    for (Add add : {add_cast, add_check_bounds_only, add_check_bounds_and_negative_indices,
                    add_check_bounds_and_wrap_around, add_csr_has_canonical_format, add_csr_has_sorted_indices,
                    add_csr_sort_indices, add_get_csr_submatrix1, add_get_csr_submatrix1_check,
                    add_get_csr_submatrix1_sorted, add_get_csr_submatrix2, add_get_csr_submatrix2_sorted,
                    add_csr_row_index, add_csr_row_index_check, add_csr_row_slice, add_csr_row_slice_check,
                    add_csr_column_index1, add_csr_column_index2, add_csr_outer_index1, add_csr_outer_index2,
                    add_csr_sample_values, add_csr_sample_values_canonical, add_csr_sample_values_sorted,
                    add_csr_tocsc, add_csr_eliminate_zeros, add_wrap_around})
        add(m);
}

}  // namespace
}  // namespace velto::tarvel

VELTO_MODULE(tarvel, velto::tarvel::exec)
