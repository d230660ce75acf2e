// embed: PaCMAP, LocalMAP and UMAP layouts. Start-up binds plimso's random numbers and heaps and
// creates the five functions in their published order.
#include "common/module.hpp"
#include "embed/functions.hpp"
#include "plimso/table.hpp"

namespace velto::embed {
namespace {

void exec(ModuleBuilder& m) {
    using plimso::Entry;
    // Bound before any function exists: the kernels call them from worker threads.
    plimso::bind({Entry::random_normal, Entry::random_uniform, Entry::srand, Entry::randint, Entry::max_heap_sort,
                  Entry::max_heap_replace_top});
    using Add = void (*)(ModuleBuilder&);
    for (Add add : {add_sample_mid_near_pairs, add_pacmap, add_localmap, add_umap_fuzzy_weights, add_umap_optimize})
        add(m);
}

}  // namespace
}  // namespace velto::embed

VELTO_MODULE(embed, velto::embed::exec)
