// zelbo: per-cell quality-control metrics, the mitochondrial pass mask and the MALAT1 masks.
#include "common/module.hpp"
#include "plimso/table.hpp"
#include "zelbo/functions.hpp"

namespace velto::zelbo {
namespace {

void exec(ModuleBuilder& m) {
    plimso::bind({plimso::Entry::get_thread_offset_int32, plimso::Entry::get_thread_offset_int64});
    add_malat1_masks(m);
    add_mito_masks(m);
    add_metrics(m);
}

}  // namespace
}  // namespace velto::zelbo

VELTO_MODULE(zelbo, velto::zelbo::exec)
