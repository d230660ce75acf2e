// doublets: co-expression doublet scores. Gene choice by detection rate, pair statistics from
// binomial tails, cell scores, simulated doublets from random cell pairs, and calls by
// threshold or expected fraction. Binds plimso's row ranges, PCG32 draws and max-heap.
#include "doublets/functions.hpp"
#include "plimso/table.hpp"

namespace velto::doublets {
namespace {

void exec(ModuleBuilder& module) {
    using plimso::Entry;
    plimso::bind({Entry::get_thread_offset_int32, Entry::get_thread_offset_int64, Entry::srand, Entry::rand,
                  Entry::randint, Entry::max_heap_pop, Entry::max_heap_replace_top});
    add_get_quenbys(module);
    add_compute_obs(module);
    add_compute_S(module);
    add_compute_cxds(module);
    add_simulated_doublets(module);
    add_call_doublets(module);
}

}  // namespace
}  // namespace velto::doublets

VELTO_MODULE(doublets, velto::doublets::exec)
