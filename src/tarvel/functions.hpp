// The registration of tarvel's functions, one per function, called by module.cpp in the order of
// the module's function list. Each is defined in the file of its concern.
#pragma once

#include "common/module.hpp"

namespace velto::tarvel {

#define VELTO_TARVEL_FUNCTION(NAME) void add_##NAME(ModuleBuilder&);
VELTO_TARVEL_FUNCTION(cast)
VELTO_TARVEL_FUNCTION(check_bounds_only)
VELTO_TARVEL_FUNCTION(check_bounds_and_negative_indices)
VELTO_TARVEL_FUNCTION(check_bounds_and_wrap_around)
VELTO_TARVEL_FUNCTION(csr_has_canonical_format)
VELTO_TARVEL_FUNCTION(csr_has_sorted_indices)
VELTO_TARVEL_FUNCTION(csr_sort_indices)
VELTO_TARVEL_FUNCTION(get_csr_submatrix1)
VELTO_TARVEL_FUNCTION(get_csr_submatrix1_check)
VELTO_TARVEL_FUNCTION(get_csr_submatrix1_sorted)
VELTO_TARVEL_FUNCTION(get_csr_submatrix2)
VELTO_TARVEL_FUNCTION(get_csr_submatrix2_sorted)
VELTO_TARVEL_FUNCTION(csr_row_index)
VELTO_TARVEL_FUNCTION(csr_row_index_check)
VELTO_TARVEL_FUNCTION(csr_row_slice)
VELTO_TARVEL_FUNCTION(csr_row_slice_check)
VELTO_TARVEL_FUNCTION(csr_column_index1)
VELTO_TARVEL_FUNCTION(csr_column_index2)
VELTO_TARVEL_FUNCTION(csr_outer_index1)
VELTO_TARVEL_FUNCTION(csr_outer_index2)
VELTO_TARVEL_FUNCTION(csr_sample_values)
VELTO_TARVEL_FUNCTION(csr_sample_values_canonical)
VELTO_TARVEL_FUNCTION(csr_sample_values_sorted)
VELTO_TARVEL_FUNCTION(csr_tocsc)
VELTO_TARVEL_FUNCTION(csr_eliminate_zeros)
VELTO_TARVEL_FUNCTION(wrap_around)
#undef VELTO_TARVEL_FUNCTION

}  // namespace velto::tarvel
