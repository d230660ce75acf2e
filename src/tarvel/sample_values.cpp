// csr_sample_values: a scan of the whole row, stored duplicates summed.
#include "tarvel/functions.hpp"
#include "tarvel/sample_call.hpp"

namespace velto::tarvel {

void add_csr_sample_values(ModuleBuilder& m) { add_sampler<RowSearch::scan, value_set>(m, "csr_sample_values"); }

}  // namespace velto::tarvel
