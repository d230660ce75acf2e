// csr_sample_values_sorted: rows with sorted indices, the run of equal columns summed.
#include "tarvel/functions.hpp"
#include "tarvel/sample_call.hpp"

namespace velto::tarvel {

void add_csr_sample_values_sorted(ModuleBuilder& m) { add_sampler<RowSearch::sorted, value_set>(m, "csr_sample_values_sorted"); }

}  // namespace velto::tarvel
