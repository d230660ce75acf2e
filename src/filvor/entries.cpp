// Python bindings of `filvor_self` and `filvor_cross`: argument relations, the search plan and
// the choice of route. Every relation is checked before any output is touched.
#include <cstdint>
#include <limits>
#include <vector>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "filvor/functions.hpp"
#include "filvor/plan.hpp"
#include "filvor/routes.hpp"
#include "filvor/within_clusters.hpp"
#include "plimso/single_threaded_blas.hpp"

namespace velto::filvor {
namespace {

// Matrices bound with this layout have their rows back to back, which is what lets plan() use
// cols() as the step from one row to the next.
constexpr Layout packed = Layout::c_contiguous;
using Matrix = View<const float, 2>;
// BLAS takes its sizes as int.
constexpr uint64_t largest_product_side = std::numeric_limits<int32_t>::max();

// The scalars both entries end with, from position `first` on.
struct Settings {
    uint32_t num_neighbors, num_clusters_searched, chunk_size_bramtel, chunk_size_search;
    bool is_mac;
    uint32_t num_threads;

    // Reads six consecutive positions, first to first + 5, in the order the names end with in
    // add_search_functions. The start is 9 for filvor_self and 10 for filvor_cross, which takes
    // one more array.
    static Settings bind(const Call& call, int first) {
        Settings s{};
        s.num_neighbors = call.scalar<uint32_t>(first);
        s.num_clusters_searched = call.scalar<uint32_t>(first + 1);
        s.chunk_size_bramtel = call.scalar<uint32_t>(first + 2);
        s.chunk_size_search = call.scalar<uint32_t>(first + 3);
        s.is_mac = call.flag(first + 4);
        s.num_threads = call.scalar<uint32_t>(first + 5);
        return s;
    }
};

// The cluster index as the search reads it: centroids with their norms (computed by the
// search), the searched rows of X and the starts of their clusters.
class Index {
 public:
    // Checks the settings and the index arrays, then builds the offsets. X and centroids are only
    // measured here, not kept, so plan() must be given the same two matrices again.
    Index(const Matrix& X, const Matrix& centroids, const View<const uint32_t>& num_cells_per_cluster,
          const Settings& s) {
        require::positive("num_neighbors", s.num_neighbors);
        require::positive("num_clusters_searched", s.num_clusters_searched);
        // Both chunk sizes are divisors in plan(), so zero has to be refused here.
        require::positive("chunk_size_bramtel", s.chunk_size_bramtel);
        require::positive("chunk_size_search", s.chunk_size_search);
        if (X.cols() < 1) raise_value_error("X must have at least one column");
        if (centroids.rows() < 1) raise_value_error("centroids must have at least one row");
        const uint64_t num_clusters = centroids.rows(), d = X.cols();
        // The row count is compared with itself, so in effect this tests that the centroids have
        // as many columns as X.
        require::shape("centroids", centroids, num_clusters, d);
        require::at_most("the number of centroids", num_clusters, std::numeric_limits<uint32_t>::max(), "4294967295");
        require::at_most("the number of columns of X", d, largest_product_side, "2147483647");
        require::equal("num_cells_per_cluster", num_cells_per_cluster.size(), num_clusters, "centroids");
        require::at_most("num_clusters_searched", s.num_clusters_searched, num_clusters, "the number of centroids");

        // Starts of the clusters in X, from their sizes summed in 64 bits.
        cluster_offsets_.resize(num_clusters + 1);
        // Sizes 3, 0, 2 give the offsets 0, 3, 3, 5: an empty cluster starts where the next one
        // does. The total is tested after each addition, so it is below 2^32 whenever the next
        // offset is cast and no start is cut short.
        uint64_t total = 0;
        for (uint64_t k = 0; k < num_clusters; ++k) {
            cluster_offsets_[k] = static_cast<uint32_t>(total);
            total += num_cells_per_cluster[k];
            max_cluster_size_ = std::max(max_cluster_size_, num_cells_per_cluster[k]);
            if (total > std::numeric_limits<uint32_t>::max())
                raise_value_error("the cluster sizes in num_cells_per_cluster sum to 2^32 or more");
        }
        // The extra last entry closes the last cluster, so cluster k always covers rows offsets[k]
        // to offsets[k + 1] - 1 without a special case.
        cluster_offsets_[num_clusters] = static_cast<uint32_t>(total);
        num_cells_ = total;
        // Needs its own check because the total may reach 2^32 - 1, about twice what an int holds,
        // and a single cluster could account for nearly all of it.
        require::at_most("the largest cluster in num_cells_per_cluster", max_cluster_size_, largest_product_side,
                         "2147483647");
        centroid_norms_.resize(num_clusters);
    }

    // Cells in all clusters together.
    uint64_t num_cells() const { return num_cells_; }

    // The plan of a search of `queries` (whose norms phase 2 reads from `query_norms`).
    SearchPlan plan(const Matrix& X, const Matrix& centroids, const float* cell_norms, const Matrix& queries,
                    const float* query_norms, View<uint32_t, 2>& neighbors, View<float, 2>& distances,
                    View<float, 2>& centroid_distances, View<uint32_t, 2>& nearest_clusters, const Settings& s) {
        // The outputs may have more rows or columns than needed, but not fewer. The plan returned
        // copies no arrays: it points into the caller's matrices and into this object's vectors,
        // so the Index and the views must outlive the search.
        const uint64_t n = queries.rows();
        require::shape_at_least("neighbors", neighbors, n, s.num_neighbors);
        require::shape_at_least("distances", distances, n, s.num_neighbors);
        require::shape_at_least("centroid_distances", centroid_distances, n, s.num_clusters_searched);
        require::shape_at_least("nearest_clusters", nearest_clusters, n, s.num_clusters_searched);
        SearchPlan plan{};
        plan.num_dimensions = static_cast<uint32_t>(X.cols());
        plan.centroids = centroids.data();
        plan.centroid_norms = centroid_norms_.data();
        plan.num_clusters = static_cast<uint32_t>(centroids.rows());
        plan.X = X.data();
        plan.cell_norms = cell_norms;
        plan.cluster_offsets = cluster_offsets_.data();
        plan.max_cluster_size = max_cluster_size_;
        plan.queries = queries.data();
        plan.query_norms = query_norms;
        plan.num_queries = n;
        // Outputs are bound with packed rows: a row's step is its width.
        plan.nearest = {nearest_clusters.data(), uint64_t(nearest_clusters.cols()), centroid_distances.data(),
                        uint64_t(centroid_distances.cols()), s.num_clusters_searched};
        plan.chunk_size_bramtel = s.chunk_size_bramtel;
        // A tile of one chunk's keys fills at most 1 MiB (while a chunk's row fits in it).
        const uint64_t tile = (uint64_t(1) << 20) / (4 * uint64_t(s.chunk_size_bramtel));
        // With chunks of 256 rows the tile is 2^20 / 1024 = 1024 centroids. Chunks above 262144
        // rows make the quotient 0, which is raised to 1. The upper bound is at least 1 because
        // the constructor refuses an empty centroid matrix, and clamp needs its bounds in order.
        plan.cluster_tile_size = static_cast<uint32_t>(std::clamp<uint64_t>(tile, 1, plan.num_clusters));
        // Rounded up so that a short last chunk counts: 1000 queries in chunks of 256 give 1255 /
        // 256 = 4, the last with 232 rows. The sum is taken in 64 bits, and the quotient fits the
        // cast because both entries keep n below 2^32.
        plan.num_chunks = static_cast<uint32_t>((n + s.chunk_size_bramtel - 1) / s.chunk_size_bramtel);
        plan.neighbors = {neighbors.data(), uint64_t(neighbors.cols()), distances.data(), uint64_t(distances.cols()),
                          s.num_neighbors};
        plan.chunk_size_search = s.chunk_size_search;
        // Blocks divide the same queries by their own size, independently of the chunks above.
        plan.num_blocks = static_cast<uint32_t>((n + s.chunk_size_search - 1) / s.chunk_size_search);
        require::at_most("the rows of a chunk", plan.chunk_rows(), largest_product_side, "2147483647");
        require::at_most("the rows of a block", plan.block_rows(), largest_product_side, "2147483647");
        return plan;
    }

 private:
    std::vector<uint32_t> cluster_offsets_;
    std::vector<float> centroid_norms_;
    uint32_t max_cluster_size_ = 0;
    uint64_t num_cells_ = 0;
};

// Serial with the lock held for a single chunk or thread (unless is_mac), else a team of
// min(chunks, num_threads) threads, all available when that is 0. The block products run
// single-threaded on either route: BLAS's own pool would only compete with the team, and its
// sums would change with its thread count.
template <class Form>
void run_search(const SearchPlan& plan, const Form& form, const Settings& s) {
    // Stays in scope until the function returns, so it spans whichever route is taken below.
    SingleThreadedBlas pin;
    const uint32_t T = thread_count(s.num_threads, plan.num_chunks);
    if (T <= 1 && !s.is_mac)
        search_serial(plan, form);
    else
        search_parallel(plan, form, static_cast<uint32_t>(runtime_threads(T)));
}

// Searches X against itself: the rows of X and their norms go into the plan both as the searched
// cells and as the queries. The offsets assume that the rows of each cluster lie together, in
// cluster order.
PyObject* filvor_self(Call& call) {
    const auto X = call.input<float, 2, packed>(0);
    const auto sorted_order = call.input<uint32_t>(1);
    const auto centroids = call.input<float, 2, packed>(2);
    const auto num_cells_per_cluster = call.input<uint32_t>(3);
    auto neighbors = call.output<uint32_t, 2, packed>(4);
    auto distances = call.output<float, 2, packed>(5);
    const auto cell_norms = call.input<float>(6);
    auto centroid_distances = call.output<float, 2, packed>(7);
    auto nearest_clusters = call.output<uint32_t, 2, packed>(8);
    const Settings settings = Settings::bind(call, 9);

    Index index(X, centroids, num_cells_per_cluster, settings);
    const uint64_t num_X = X.rows();
    // Equality is required because every row is a query and must also belong to a cluster.
    // Together with the limit on the cluster sum it also keeps the number of queries below 2^32.
    if (index.num_cells() != num_X)
        raise_value_error("num_cells_per_cluster must sum to the rows of X (%llu != %llu)",
                          static_cast<unsigned long long>(index.num_cells()), static_cast<unsigned long long>(num_X));
    require::at_least("sorted_order", sorted_order.size(), num_X, "the rows of X");
    require::at_least("cell_norms", cell_norms.size(), num_X, "the rows of X");
    const SearchPlan plan = index.plan(X, centroids, cell_norms.data(), X, cell_norms.data(), neighbors, distances,
                                       centroid_distances, nearest_clusters, settings);
    // An X without rows passes the checks when all cluster sizes are 0; there is then nothing to
    // search.
    if (num_X > 0) run_search(plan, SelfSearch{sorted_order.data()}, settings);
    Py_RETURN_NONE;
}

// Searches the rows of Y among the clustered rows of X. Unlike in filvor_self, the norms of the
// queries are not an input: query_norms is an output that the search fills and then reads back.
PyObject* filvor_cross(Call& call) {
    const auto Y = call.input<float, 2, packed>(0);
    const auto X = call.input<float, 2, packed>(1);
    const auto centroids = call.input<float, 2, packed>(2);
    const auto num_cells_per_cluster = call.input<uint32_t>(3);
    const auto cell_norms = call.input<float>(4);
    auto neighbors = call.output<uint32_t, 2, packed>(5);
    auto distances = call.output<float, 2, packed>(6);
    auto centroid_distances = call.output<float, 2, packed>(7);
    auto nearest_clusters = call.output<uint32_t, 2, packed>(8);
    auto query_norms = call.output<float>(9);
    const Settings settings = Settings::bind(call, 10);

    Index index(X, centroids, num_cells_per_cluster, settings);
    // X may have rows left over: sizes summing to 5 are accepted for 7 rows, and the last two then
    // lie past the final offset, in no cluster.
    require::at_most("the sum of num_cells_per_cluster", index.num_cells(), X.rows(), "the rows of X");
    require::at_most("the sum of num_cells_per_cluster", index.num_cells(), cell_norms.size(),
                     "the length of cell_norms");
    // Refused even when Y has no rows, since no query could have a neighbour.
    if (index.num_cells() == 0) raise_value_error("every cluster in num_cells_per_cluster is empty");
    require::shape("Y", Y, Y.rows(), X.cols());
    // With a chunk size of 1 there are as many chunks as queries, and plan() stores that count in
    // 32 bits.
    require::at_most("the rows of Y", Y.rows(), std::numeric_limits<uint32_t>::max(), "4294967295");
    require::at_least("query_norms", query_norms.size(), Y.rows(), "the rows of Y");
    SearchPlan plan = index.plan(X, centroids, cell_norms.data(), Y, query_norms.data(), neighbors, distances,
                                 centroid_distances, nearest_clusters, settings);
    // The same array as the plan's query_norms, given a second time as the place to write. Only
    // this entry sets it, so it is added after plan() returns.
    plan.computed_query_norms = query_norms.data();
    if (Y.rows() > 0) run_search(plan, CrossSearch{}, settings);
    Py_RETURN_NONE;
}

}  // namespace

// The position of a name in these lists is the index its entry binds it by. Inserting or moving an
// argument means changing those indices, and the start given to Settings::bind if it comes before
// the scalars.
void add_search_functions(ModuleBuilder& m) {
    m.add("filvor_self",
          {"X", "sorted_order", "centroids", "num_cells_per_cluster", "neighbors", "distances", "cell_norms",
           "centroid_distances", "nearest_clusters", "num_neighbors", "num_clusters_searched", "chunk_size_bramtel",
           "chunk_size_search", "is_mac", "num_threads"},
          filvor_self);
    m.add("filvor_cross",
          {"Y", "X", "centroids", "num_cells_per_cluster", "cell_norms", "neighbors", "distances",
           "centroid_distances", "nearest_clusters", "query_norms", "num_neighbors", "num_clusters_searched",
           "chunk_size_bramtel", "chunk_size_search", "is_mac", "num_threads"},
          filvor_cross);
}

}  // namespace velto::filvor
