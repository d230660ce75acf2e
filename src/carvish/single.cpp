// carvish: one resolution on the calling thread, with the interpreter lock held throughout.
#include "carvish/functions.hpp"
#include "carvish/run.hpp"

namespace velto::carvish {
namespace {

template <class I>
struct SingleResolution {
    // The accessors bind in parameter order, so with several bad arguments the first one in the
    // signature is reported.
    static PyObject* call(Call& call) {
        const GraphArguments<I> arguments(call);
        auto final_communities = call.output<uint32_t>(4);
        const auto resolution = call.scalar<float>(5);
        const auto min_cluster_size = call.scalar<uint32_t>(6);
        const auto seed = call.scalar<uint64_t>(7);
        const bool verbose = call.flag(8);
        const Graph<I> graph = arguments.graph();
        if (graph.num_nodes == 0) raise_value_error("the graph has no cells (indptr has one entry)");
        // The run uses this array as scratch from its first refinement, indexed by node, so a
        // shorter one would be written past its end. An exception that stops the run can leave
        // intermediate numbers in it.
        require::at_least("final_communities", final_communities.size(), graph.num_nodes, "the number of cells");

        Flags flags;
        LockedPolicy policy{print_function, verbose};
        // Kept as a separate statement because the run fills flags by reference, and the order in
        // which the arguments of one call are evaluated is unspecified.
        const uint32_t count = run(graph, arguments.nearest(), final_communities.data(), resolution,
                                   min_cluster_size, seed, flags, policy);
        // N hands the new bool references over to the tuple, so they need no decref here.
        return Py_BuildValue("(INN)", count, PyBool_FromLong(flags.too_large.load()),
                             PyBool_FromLong(flags.self_neighbors.load()));
    }
};

}  // namespace

void add_carvish(ModuleBuilder& m) {
    // The position of a name is the index call() reads it by: final_communities is 4, verbose 8.
    // Reordering the list means renumbering the accessors.
    m.add_fused<SingleResolution>("carvish",
                                  {"data", "indices", "indptr", "neighbors", "final_communities", "resolution",
                                   "min_cluster_size", "seed", "verbose"},
                                  var<index_set>{1});
}

}  // namespace velto::carvish
