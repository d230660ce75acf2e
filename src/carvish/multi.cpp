// carvish_multiresolution: one independent run per resolution, spread over the threads of one
// region that runs without the interpreter lock, guarded by the interrupt watcher.
//
// A signal during the region has its handler run at the calling thread's next test point: a
// handler that raises (KeyboardInterrupt for Ctrl-C) stops every run at its next test point and
// its exception is the call's; one that raises nothing lets every run go on.
#include <exception>
#include <memory>
#include <string>

#include "carvish/functions.hpp"
#include "carvish/run.hpp"
#include "common/list_arguments.hpp"
#include "common/watcher.hpp"

namespace velto::carvish {
namespace {

// Sets up the watcher: current_thread/main_thread, then the socket pair, then the wake-up
// descriptor (main thread only). Its names are looked up in the module's namespace at each
// call, so that a caller may replace them.
std::unique_ptr<InterruptWatcher> new_watcher() {
    Ref threading(module_attribute("threading"));
    const bool main_thread = on_main_thread(threading.get());
    Ref socketpair(module_attribute("socketpair"));
    Ref set_wakeup_fd(module_attribute("set_wakeup_fd"));
    return std::make_unique<InterruptWatcher>(socketpair.get(), set_wakeup_fd.get(), main_thread);
}

// Raises a run's stored exception below an entry naming the run.
[[noreturn]] void raise_from_run(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        set_python_error_from_current_exception();
    }
    const std::string module = level_package() + "carvish";
    add_traceback((module + ".carvish_nogil").c_str(), module.c_str());
    throw python_error();
}

template <class I>
struct MultiResolution {
    static PyObject* call(Call& call) {
        const GraphArguments<I> arguments(call);
        auto final_communities = call.output<uint32_t, 2, Layout::c_contiguous>(4);
        auto num_final_communities = call.output<uint32_t>(5);
        auto resolutions = call.input<float>(6);
        const auto min_cluster_size = call.scalar<uint32_t>(7);
        const auto seed = call.scalar<uint64_t>(8);
        const auto num_threads = call.scalar<uint32_t>(9);
        const Graph<I> graph = arguments.graph();
        const uint64_t num_resolutions = static_cast<uint64_t>(resolutions.size());
        require::at_least("final_communities", final_communities.rows(), num_resolutions,
                          "the number of resolutions");
        if (num_resolutions > 0)
            require::at_least("a row of final_communities", final_communities.cols(), graph.num_nodes,
                              "the number of cells");
        require::at_least("num_final_communities", num_final_communities.size(), num_resolutions,
                          "the number of resolutions");
        const Neighbors nearest = arguments.nearest();

        const std::unique_ptr<InterruptWatcher> watcher = new_watcher();
        Flags flags;
        std::exception_ptr failure;
        if (num_resolutions > 0) {
            // Every thread asked for forks, one contiguous block of resolutions each (surplus
            // threads get none); after a failure, threads skip the rest of their blocks.
            const uint32_t parts = static_cast<uint32_t>(runtime_threads(num_threads));
            try {
                parallel(parts, [&](uint32_t part) {
                    WatchedPolicy policy;
                    const uint64_t end = split_point(num_resolutions, part + 1, parts);
                    for (uint64_t i = split_point(num_resolutions, part, parts); i < end && !stopping(); ++i)
                        num_final_communities[i] =
                            run(graph, nearest, final_communities.row(i), resolutions[i], min_cluster_size, seed,
                                flags, policy);
                });
            } catch (...) {
                failure = std::current_exception();
            }
        }
        watcher->teardown();
        if (failure) raise_from_run(failure);
        return Py_BuildValue("(NN)", PyBool_FromLong(flags.too_large.load()),
                             PyBool_FromLong(flags.self_neighbors.load()));
    }
};

}  // namespace

void add_carvish_multiresolution(ModuleBuilder& m) {
    m.add_fused<MultiResolution>("carvish_multiresolution",
                                 {"data", "indices", "indptr", "neighbors", "final_communities",
                                  "num_final_communities", "resolutions", "min_cluster_size", "seed", "num_threads"},
                                 var<index_set>{1});
}

}  // namespace velto::carvish
