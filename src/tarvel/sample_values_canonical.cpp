// csr_sample_values_canonical: rows in canonical format, the match copied bit for bit.
#include "tarvel/functions.hpp"
#include "tarvel/sample_call.hpp"

namespace velto::tarvel {

void add_csr_sample_values_canonical(ModuleBuilder& m) { add_sampler<RowSearch::canonical, word_set>(m, "csr_sample_values_canonical"); }

}  // namespace velto::tarvel
