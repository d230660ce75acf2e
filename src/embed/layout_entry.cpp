// The PaCMAP and LocalMAP entries: one pipeline (neighbour pairs, their checks, mid-near pairs
// through the module's own `sample_mid_near_pairs`, further pairs, the symmetric lists, the
// driver), with the method deciding the message words and what phase 3 does.
#include <string>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "embed/functions.hpp"
#include "embed/localmap.hpp"
#include "embed/neighbor_pairs.hpp"
#include "embed/optimizer.hpp"
#include "embed/pair_lists.hpp"
#include "embed/pair_sampling.hpp"

namespace velto::embed {
namespace {

// Binds the arguments of both entries into one LayoutCall, checks them, and runs the shared stages
// over the caller's own arrays. Data moves between stages through those arrays: the neighbour
// pairs are written first, the further-pair sampling reads them, and the optimiser reads all three
// kinds either as dense rows or as symmetric lists built from them. The order is therefore fixed,
// and the shape checks must come first because later stages index without checking. Errors raised
// here set a Python exception and then throw python_error.
constexpr Layout packed = Layout::c_contiguous;

// The arguments of `pacmap` (and of `localmap`, which has max_distance after learning_rate),
// bound in parameter order so that conversion errors surface in that order.
struct LayoutCall {
    // The bodies below continue the positions of the initialiser list, so an argument added to the
    // signature shifts every later index.
    explicit LayoutCall(Call& call, bool has_max_distance)
        : PCs(call.input<float, 2, packed>(0)),
          embedding(call.output<float, 2, packed>(1)),
          momentum(call.output<float, 2, packed>(2)),
          velocity(call.output<float, 2, packed>(3)),
          gradients(call.output<float, 2, packed>(4)),
          average_distances(call.output<float>(5)),
          neighbor_pairs(call.output<uint32_t, 2, packed>(6)),
          mid_near_pairs(call.output<uint32_t, 2, packed>(7)),
          further_pairs(call.output<uint32_t, 2, packed>(8)) {
        // Indices and indptr alternate in the signature: kind 0 takes arguments 9 and 10, kind 1
        // takes 11 and 12, kind 2 takes 13 and 14.
        for (int kind = 0; kind < 3; ++kind) {
            list_indices[kind] = call.output<uint32_t>(9 + 2 * kind);
            list_indptrs[kind] = call.output<uint32_t>(10 + 2 * kind);
        }
        neighbors = call.input<uint32_t, 2, packed>(15);
        distances = call.input<float, 2, packed>(16);
        // From here positions are counted, because max_distance moves the tail. The seven counts
        // take 17 to 23 and learning_rate 24; seed is then 25 for pacmap and 26 for localmap.
        int p = 17;
        for (uint32_t* count : {&num_neighbors, &num_extra_neighbors, &num_mid_near_pairs, &num_further_pairs,
                                &phases.first, &phases.second, &phases.third})
            *count = call.scalar<uint32_t>(p++);
        learning_rate = call.scalar<float>(p++);
        if (has_max_distance) max_distance = call.scalar<float>(p++);
        seed = call.scalar<uint64_t>(p++);
        match_parallel = call.flag(p++);
        neighbors_key = call.object(p);
        // None and exact str objects pass; an instance of a str subclass is refused.
        if (neighbors_key != Py_None && !PyUnicode_CheckExact(neighbors_key)) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                         "neighbors_key", "str", Py_TYPE(neighbors_key)->tp_name);
            throw python_error();
        }
        // The key was read at p without advancing it, hence the increment before use: 28 for
        // pacmap, 29 for localmap.
        num_threads = call.scalar<uint32_t>(++p);
    }

    // C++ initialises members in declaration order, whatever the initialiser list says. Keep PCs
    // to further_pairs declared in parameter order, or conversion errors surface in another order.
    View<const float, 2> PCs;
    View<float, 2> embedding, momentum, velocity, gradients;
    View<float> average_distances;
    View<uint32_t, 2> neighbor_pairs, mid_near_pairs, further_pairs;
    View<uint32_t> list_indices[3];  // neighbour, mid-near, further
    View<uint32_t> list_indptrs[3];
    View<const uint32_t, 2> neighbors;
    View<const float, 2> distances;
    uint32_t num_neighbors = 0, num_extra_neighbors = 0, num_mid_near_pairs = 0, num_further_pairs = 0;
    Phases phases{};
    float learning_rate = 0, max_distance = 0;
    uint64_t seed = 0;
    bool match_parallel = false;
    // Stored without taking a reference, so it must not be used after the call that supplied it.
    PyObject* neighbors_key = nullptr;
    uint32_t num_threads = 0;

    // Narrows to 32 bits; check_shapes first refuses row counts that would not fit.
    uint32_t num_cells() const { return uint32_t(PCs.rows()); }
    // The fast route works on the dense pairs and builds no lists.
    bool fast_route() const { return num_threads == 1 && !match_parallel; }
    // The width comes from the array's shape, not from the count arguments. The result points into
    // the caller's memory, so a stage that writes through it fills the array that later stages
    // read.
    PairRows<uint32_t> pairs(int kind) const {
        const View<uint32_t, 2>& v = kind == 0 ? neighbor_pairs : kind == 1 ? mid_near_pairs : further_pairs;
        return {v.data(), uint32_t(v.cols())};
    }
    // Read-only access to the same memory as pairs(kind), for stages that consume pairs already
    // written.
    PairRows<const uint32_t> dense(int kind) const {
        const PairRows<uint32_t> p = pairs(kind);
        return {p.pairs, p.width};
    }
    // Passes each array's full length along with its pointer; the arrays may be longer than the
    // lists need.
    PairList list(int kind) const {
        return {list_indices[kind].data(), uint64_t(list_indices[kind].size()), list_indptrs[kind].data(),
                uint64_t(list_indptrs[kind].size())};
    }
    LayoutArrays layout() const {
        return {PCs.data(), uint64_t(PCs.cols()), embedding.data(), momentum.data(), velocity.data(),
                gradients.data(), num_cells()};
    }
};

// Rows follow the kind numbers of LayoutCall (neighbour, mid-near, further); columns are the dense
// array, its list indices and its list indptr.
constexpr const char* kind_names[3][3] = {
    {"neighbor_pairs", "neighbor_pair_indices", "neighbor_pair_indptr"},
    {"mid_near_pairs", "mid_near_pair_indices", "mid_near_pair_indptr"},
    {"further_pairs", "further_pair_indices", "further_pair_indptr"}};

// Every shape that a step would read or write out of bounds with, refused before anything is
// written. The count arguments are not compared with the shapes; the computation reads only these.
void check_shapes(const LayoutCall& a) {
    // Kept in 64 bits so that the next check sees the true row count, not the narrowed
    // num_cells().
    const uint64_t n = a.PCs.rows();
    require::at_most("the number of cells", n, UINT32_MAX, "the largest cell number + 1");
    require::columns_at_least("PCs", a.PCs, 2);
    require::shape("embedding", a.embedding, n, 2);
    require::shape("momentum", a.momentum, n, 2);
    require::shape("velocity", a.velocity, n, 2);
    require::shape("gradients", a.gradients, n, 2);
    require::equal("average_distances", a.average_distances.size(), n, "the number of cells");
    require::rows("neighbor_pairs", a.neighbor_pairs, n);
    require::rows("mid_near_pairs", a.mid_near_pairs, n);
    require::rows("further_pairs", a.further_pairs, n);
    require::rows("neighbors", a.neighbors, n);
    require::rows("distances", a.distances, n);
    require::columns_at_least("neighbor_pairs", a.neighbor_pairs, 1);
    require::columns_at_least("distances", a.distances, 6);
    // Every distance column needs a neighbour column beside it; neighbors may be wider than
    // distances.
    require::columns_at_least("neighbors", a.neighbors, uint64_t(a.distances.cols()));
    const uint64_t K = a.neighbor_pairs.cols(), M = a.mid_near_pairs.cols(), F = a.further_pairs.cols();
    // Draws that could never find an acceptable cell would loop for ever.
    if (M > 0) require::minimum("the number of cells", n, M + 6, "the mid-near pairs per cell + 6");
    // A cell must find F partners besides itself and its K neighbours: K = 10 and F = 20 need at
    // least 31 cells. With F = 0 nothing is drawn and the bound does not apply.
    if (F > 0) require::minimum("the number of cells", n, K + F + 1, "the neighbor and further pairs per cell + 1");
    if (a.fast_route()) return;
    for (int kind = 0; kind < 3; ++kind) {
        // Each dense pair needs room under both of its cells: 1000 cells with 10 pairs each need
        // 20000 entries. List positions are uint32_t, which is why the total is bounded as well.
        const uint64_t entries = 2 * n * uint64_t(a.pairs(kind).width);
        // A named string, since both checks below use its c_str().
        const std::string twice = std::string("twice the entries of ") + kind_names[kind][0];
        require::at_most(twice.c_str(), entries, UINT32_MAX, "the largest 32-bit list position");
        require::at_least(kind_names[kind][1], a.list_indices[kind].size(), entries, twice.c_str());
        require::at_least(kind_names[kind][2], a.list_indptrs[kind].size(), n + 1, "the number of cells + 1");
    }
}

// 1000 as "1,000".
std::string with_thousands(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three: 1234567 gets one at i = 1 (six left) and i = 4 (three left). The i > 0 test keeps
        // 123456 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// Reports one fault even if several flags are set: an index out of range first, then a cell listed
// as its own neighbour, and too few usable neighbours as the remaining case. The key is shown by
// its repr, so a str appears quoted and None as None.
[[noreturn]] void raise_neighbor_fault(const LayoutCall& a, const NeighborFaults& faults, const char* method) {
    PyObject* key = check(PyObject_Repr(a.neighbors_key));
    PyObject* message;
    if (faults.too_large.load())
        message = PyUnicode_FromFormat(
            "some nearest-neighbor indices in obsm[%U] are >= the total number of cells, %s. This may happen if you "
            "subset this DedaviZeze dataset between neighbors() and %s(); if so, make sure to run neighbors() "
            "after, not before, subsetting.",
            key, with_thousands(uint64_t(a.neighbors.rows())).c_str(), method);
    else if (faults.self_neighbors.load())
        message = PyUnicode_FromFormat(
            "some nearest-neighbor indices in obsm[%U] indicate that a cell is its own neighbor, i.e. obsm[%U][i, j] "
            "== i for some i and j. This may happen if you created obsm[%U] manually rather than following the "
            "recommended approach of running neighbors().",
            key, key, key);
    else
        message = PyUnicode_FromFormat(
            "some cells have fewer than %zd usable nearest neighbors in obsm[%U]: a scaled distance is NaN or not "
            "below 3.4028235e38, or distances has fewer columns than the %zd neighbor pairs per cell.",
            a.neighbor_pairs.cols(), key, a.neighbor_pairs.cols());
    // Released before message is checked, so the key is not leaked when formatting fails.
    Py_DECREF(key);
    check(message);
    PyErr_SetObject(PyExc_ValueError, message);
    // PyErr_SetObject holds its own reference, so this one is given up.
    Py_DECREF(message);
    throw python_error();
}

// A new reference that is released on every path.
struct Owned {
    // Takes over the caller's reference. Copying is deleted because two owners would each release
    // the same reference.
    PyObject* object;
    explicit Owned(PyObject* o) : object(check(o)) {}
    Owned(const Owned&) = delete;
    ~Owned() { Py_DECREF(object); }
};

// Mid-near pairs through whatever `sample_mid_near_pairs` names now: the module's namespace,
// then the builtins. It gets memoryviews of the caller's own arrays (PCs read-only), which keep
// the arrays alive for as long as anyone holds them.
void sample_mid_near_by_name(const LayoutCall& a, Call& call) {
    // Created once and kept for later calls.
    static PyObject* name = PyUnicode_InternFromString("sample_mid_near_pairs");
    check(name);
    PyObject* function = nullptr;
    // PyDict_GetItemRef gives 0 for a missing key, which moves the search on to the builtins, and
    // a new reference when found. The lookup runs on each call, so a rebound name takes effect at
    // the next one.
    if (check(PyDict_GetItemRef(PyModule_GetDict(this_module()), name, &function)) == 0 &&
        check(PyDict_GetItemRef(PyEval_GetBuiltins(), name, &function)) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw python_error();
    }
    // Holds the function for the whole call, even if its name is rebound meanwhile.
    Owned callee(function);
    Owned pcs_view(PyMemoryView_FromObject(call.object(0)));
    Owned pcs(PyObject_CallMethod(pcs_view.object, "toreadonly", nullptr));
    // Left writable, unlike the PCs view: the sampler delivers its pairs by filling this array.
    Owned pairs(PyMemoryView_FromObject(call.object(7)));
    Owned seed(PyLong_FromUnsignedLongLong(a.seed));
    Owned threads(PyLong_FromUnsignedLong(a.num_threads));
    PyObject* args[] = {pcs.object, pairs.object, seed.object, threads.object};
    // Four positional arguments and no keywords. The return value is only checked for an exception
    // and then dropped.
    Owned result(PyObject_Vectorcall(callee.object, args, 4, nullptr));
}

// The three lists, concurrently on three threads when T >= 3. A failed build has been reported
// through the unraisable-error hook; the optimisation then must not run over unwritten lists.
void build_pair_lists(const LayoutCall& a, uint32_t T) {
    // Each build writes only its own element, so concurrent builds need no lock; a build that
    // never finishes leaves its false.
    bool built[3] = {false, false, false};
    auto build = [&](uint32_t kind) { built[kind] = reformat_for_parallel(a.dense(int(kind)), a.num_cells(), a.list(int(kind)), T); };
    if (T >= 3)
        parallel(3, build);
    else
        for (uint32_t kind = 0; kind < 3; ++kind) build(kind);
    if (!(built[0] && built[1] && built[2])) {
        PyErr_SetString(PyExc_MemoryError, "the symmetric pair lists could not be built");
        throw python_error();
    }
}

// Method supplies the name used in error messages and is handed on to the optimiser; everything
// else is common to both layouts.
template <class Method>
void run_pipeline(const LayoutCall& a, Call& call, const Method& method) {
    check_shapes(a);
    const uint32_t n = a.num_cells();
    NeighborFaults faults;
    const NeighborLists lists{a.neighbors.data(), uint64_t(a.neighbors.cols()), a.distances.data(),
                              uint32_t(a.distances.cols()), a.neighbor_pairs.data(), uint32_t(a.neighbor_pairs.cols()),
                              n};
    traced("get_neighbor_pairs", [&] { get_neighbor_pairs(lists, a.average_distances.data(), a.num_threads, faults); });
    // Tested before any further stage, because these pairs later serve as cell numbers that index
    // the layout without a bounds check.
    if (faults.too_large.load() || faults.self_neighbors.load() || faults.short_rows.load())
        raise_neighbor_fault(a, faults, Method::name);
    sample_mid_near_by_name(a, call);
    // The product wraps in 32 bits on the low bits of the cell count; the sum wraps in 64.
    const uint64_t further_seed = a.seed + uint64_t(uint32_t(n * a.num_mid_near_pairs));
    // Reads the neighbour pairs, so it must follow get_neighbor_pairs; kind 2 is its output.
    sample_further_pairs(n, a.dense(0), a.pairs(2), further_seed, a.num_threads);
    // The dense pass updates both cells of a pair, which suits one thread only. The list pass sums
    // each cell from its own rows, in an order independent of the thread count; match_parallel
    // selects it for a single thread too, since a different order of float additions can round
    // differently.
    if (a.fast_route()) {
        optimize_layout(a.layout(), a.phases, a.learning_rate, method, DensePass{a.dense(0), a.dense(1), a.dense(2)});
        return;
    }
    const uint32_t T = thread_count(a.num_threads, n);
    build_pair_lists(a, T);
    poll_interrupts();
    optimize_layout(a.layout(), a.phases, a.learning_rate, method, ListPass{{a.list(0), a.list(1), a.list(2)}, T});
}

PyObject* pacmap_call(Call& call) {
    const LayoutCall a(call, false);
    run_pipeline(a, call, Pacmap{});
    Py_RETURN_NONE;
}

PyObject* localmap_call(Call& call) {
    const LayoutCall a(call, true);
    // Localmap::of runs before run_pipeline's body, so the pair and list arrays are neither
    // checked nor filled yet. It may keep these views, but their contents are meaningful only once
    // the pipeline has written them.
    run_pipeline(a, call, Localmap::of(a.max_distance, a.seed, a.dense(0), a.pairs(2), a.list(2)));
    Py_RETURN_NONE;
}

// The parameters of both entries, around localmap's max_distance.
#define VELTO_LAYOUT_PARAMETERS_HEAD                                                                                \
    "PCs", "embedding", "momentum", "velocity", "gradients", "average_distances", "neighbor_pairs", "mid_near_pairs", \
        "further_pairs", "neighbor_pair_indices", "neighbor_pair_indptr", "mid_near_pair_indices",                   \
        "mid_near_pair_indptr", "further_pair_indices", "further_pair_indptr", "neighbors", "distances",             \
        "num_neighbors", "num_extra_neighbors", "num_mid_near_pairs", "num_further_pairs", "num_phase_1_iterations", \
        "num_phase_2_iterations", "num_phase_3_iterations", "learning_rate"
// Kept apart from the head so that localmap can insert max_distance between them.
#define VELTO_LAYOUT_PARAMETERS_TAIL "seed", "match_parallel", "neighbors_key", "num_threads"

}  // namespace

// The names must stay in the order of the positions LayoutCall reads.
void add_pacmap(ModuleBuilder& m) {
    m.add("pacmap", {VELTO_LAYOUT_PARAMETERS_HEAD, VELTO_LAYOUT_PARAMETERS_TAIL}, pacmap_call);
}

// max_distance lands at position 25, matching the has_max_distance branch of LayoutCall.
void add_localmap(ModuleBuilder& m) {
    m.add("localmap", {VELTO_LAYOUT_PARAMETERS_HEAD, "max_distance", VELTO_LAYOUT_PARAMETERS_TAIL}, localmap_call);
}

}  // namespace velto::embed
