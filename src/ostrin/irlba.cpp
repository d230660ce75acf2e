// irlba: argument binding and checks, set-up and the choice of route, one specialisation per
// index type of the four index arrays.
#include "ostrin/irlba.hpp"

#include <string>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "ostrin/functions.hpp"
#include "ostrin/stddev.hpp"
#include "plimso/single_threaded_blas.hpp"

namespace velto::ostrin {
namespace {

// One sparse triple as bound, with its argument names for messages.
template <class I>
struct Triple {
    View<const float> data;
    View<const I> indices;
    View<const I> indptr;

    Triple(Call& call, int first)
        : data(call.input_or_empty<float>(first)),
          indices(call.input_or_empty<I>(first + 1)),
          indptr(call.input_or_empty<I>(first + 2)) {}

    // indptr of rows + 1 entries, data and indices at least indptr[rows] long; returns that count.
    uint64_t require_layout(uint64_t rows, const char* rows_name, const char* suffix) const {
        const std::string data_name = std::string("data") + suffix, indices_name = std::string("indices") + suffix,
                          indptr_name = std::string("indptr") + suffix, what = std::string(rows_name) + " + 1";
        require::equal(indptr_name.c_str(), uint64_t(indptr.size()), rows + 1, what.c_str());
        return require::csr_entries(data, indices, indptr, rows, data_name.c_str(), indices_name.c_str(),
                                    indptr_name.c_str());
    }

    Sparse<I> sparse() const { return {data.data(), indices.data(), indptr.data()}; }
};

// Row counters of the dense products and BLAS dimensions are signed 32-bit.
inline constexpr uint64_t max_dimension = (uint64_t(1) << 31) - 1;

template <class I>
struct Irlba {
    static PyObject* call(Call& call) {
        const Triple<I> matvec(call, 0), rmatvec(call, 3);
        const auto num_cells = call.scalar<uint64_t>(6);
        const auto num_genes = call.scalar<uint32_t>(7);
        const auto k = call.scalar<uint32_t>(8);
        const auto subspace_size = call.scalar<uint32_t>(9);
        const IterationSettings settings{k, call.scalar<float>(10), call.scalar<uint32_t>(11)};
        const auto seed = call.scalar<uint64_t>(12);
        const bool match_parallel = call.scalar<bool>(13);
        const bool is_csr = call.scalar<bool>(14);
        const auto num_threads = call.scalar<uint32_t>(15);
        const auto chunk_size = call.scalar<uint64_t>(16);
        auto PCs = call.output_or_empty<float, 2, Layout::c_contiguous>(17);

        require::positive("num_threads", num_threads);
        require::positive("chunk_size", chunk_size);
        require::positive("num_cells", num_cells);
        require::positive("num_genes", num_genes);
        require::positive("subspace_size", subspace_size);
        if (k > subspace_size) raise_value_error("k must be at most subspace_size");
        require::at_most("num_cells", num_cells, max_dimension, "2^31 - 1");
        require::at_most("num_genes", num_genes, max_dimension, "2^31 - 1");
        require::shape("PCs", PCs, num_cells, k);
        const bool serial = num_threads == 1 && !match_parallel;
        // Serial: both triples in the layout is_csr names. Parallel: CSR for Z, CSC for Z^T.
        const bool matvec_csr = serial ? is_csr : true, rmatvec_csr = serial ? is_csr : false;
        const uint64_t entries = matvec.require_layout(matvec_csr ? num_cells : num_genes,
                                                       matvec_csr ? "num_cells" : "num_genes", "_matvec");
        const uint64_t rmatvec_entries = rmatvec.require_layout(rmatvec_csr ? num_cells : num_genes, rmatvec_csr ? "num_cells" : "num_genes",
                               "_rmatvec");

        Workspace w(num_cells, num_genes, subspace_size);
        bool converged;
        if (serial) {
            SerialRoute<I> route(w, matvec.sparse(), rmatvec.sparse(), is_csr);
            if (is_csr)
                clipped_stddev_csr(matvec.data.data(), matvec.indices.data(), entries, num_cells, num_genes,
                                   scale_floor, w.clipped_stddev.data());
            else
                clipped_stddev_csc(rmatvec.data.data(), rmatvec.indptr.data(), num_cells, num_genes, scale_floor,
                                   w.clipped_stddev.data(), 1, nullptr);
            converged = run_route(w, route, settings, seed, PCs.data());
        } else {
            // The calling thread's products (the right restart, sgesdd) fall between the team's
            // regions. At the caller's count the BLAS would split them over a pool of its own:
            // its threads and the team's spin-wait on the same cores, each pool in the other's
            // way, the more so the more threads. The team splits the large products itself; the
            // BLAS gets one thread. The serial route keeps the caller's count: beside one thread
            // of ours, the BLAS's threads have the cores to themselves.
            SingleThreadedBlas pin;
            ParallelRoute<I> route(w, matvec.sparse(), matvec.indptr, rmatvec.sparse(), rmatvec.indptr,
                                   entries, rmatvec_entries, num_threads, chunk_size);
            // On the gathers' gene split (its thread count is what the offsets were made for).
            clipped_stddev_csc(rmatvec.data.data(), rmatvec.indptr.data(), num_cells, num_genes, scale_floor,
                               w.clipped_stddev.data(), route.num_rmatvec_threads(), route.rmatvec_offsets());
            converged = run_route(w, route, settings, seed, PCs.data());
        }
        return PyBool_FromLong(converged);
    }

    template <class Route>
    static bool run_route(Workspace& w, Route& route, const IterationSettings& settings, uint64_t seed, float* PCs) {
        start_vector(w, seed);
        const bool converged = iterate(w, route, settings);
        write_components(w, route, settings.k, PCs);
        return converged;
    }
};

}  // namespace

void add_irlba(ModuleBuilder& module) {
    module.add_fused<Irlba>("irlba",
                            {"data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec",
                             "indptr_rmatvec", "num_cells", "num_genes", "k", "subspace_size", "tolerance",
                             "max_iterations", "seed", "match_parallel", "is_csr", "num_threads", "chunk_size", "PCs"},
                            var<index_set>{1});
}

}  // namespace velto::ostrin
