// The registration functions of plimso's Python-visible functions, one per function.
#pragma once
#include "common/module.hpp"

namespace velto::plimso {

void add_bin_count(ModuleBuilder& m);
// A plain m.add entry, not a fused one: the copy works on byte counts, so one form serves every
// dtype.
void add_concatenate_dense(ModuleBuilder& m);
void add_concatenate_indptrs_int32(ModuleBuilder& m);
void add_concatenate_indptrs_int64(ModuleBuilder& m);
// Fused over argument 1, offsets, for the index type and argument 2, data, for the word type.
void add_csr_hstack(ModuleBuilder& m);
void add_get_count_at_least_threshold_csr(ModuleBuilder& m);
void add_getnnz_csr(ModuleBuilder& m);
void add_getnnz_at_least_threshold_csr(ModuleBuilder& m);
void add_greater_than_or_equal(ModuleBuilder& m);
void add_has_all_zero_columns(ModuleBuilder& m);
void add_parallel_subset_1d_ruvo(ModuleBuilder& m);
void add_parallel_subset_2d_ruvo(ModuleBuilder& m);
// The counts take the type of weights, whereas add_bin_count's are uint32 in every form.
void add_weighted_bin_count(ModuleBuilder& m);

}  // namespace velto::plimso
