// The three CSR non-zero-count functions: all genes, a gene subset, and a gene subset with
// float64 totals. Each binds its arguments and hands count_groups its column map and tables.
#include <tuple>

#include "tessaly/functions.hpp"

namespace velto::tessaly {
namespace {

// The relations every CSR count shares, then the count itself: nnz (and total) need a row per
// group; total has nnz's shape.
template <class I, class Columns, class... C>
void count_csr(const CsrGroupArguments<I>& matrix, Columns columns, const View<uint32_t, 2>& nnz,
               uint32_t num_threads, const std::tuple<C...>& out) {
    // Checks the last group end against group_indices before any cell is read. The number of
    // groups is the length of group_ends.
    const Groups groups = matrix.groups();
    // More rows than groups are allowed: with group_ends {2, 5}, rows 0 and 1 of nnz are counted
    // and a third row keeps its old contents, whereas the CSC forms zero every row.
    require::at_least("nnz", static_cast<uint64_t>(nnz.rows()), groups.count, "group_ends");
    // Only the width of nnz is passed on, for every table in out. With two groups, num_threads 1
    // runs serially, 2 forks over the groups and 3 splits the cells of each group.
    count_groups(matrix.pattern(), groups, columns, out, static_cast<uint32_t>(nnz.cols()), num_threads);
}

template <class I>
struct NnzCsr {
    static PyObject* call(Call& call) {
        const CsrGroupArguments<I> matrix(call, 0);
        const auto nnz = output_table<uint32_t>(call, 4);
        const auto num_threads = call.scalar<uint32_t>(5);
        // count_csr checks the groups and the rows of nnz but not the matrix, so each caller must
        // check that itself beforehand.
        matrix.check_pattern();
        count_csr(matrix, AllGenes{}, nnz, num_threads, std::tuple{channel(nnz, One{})});
        Py_RETURN_NONE;
    }
};

template <class I>
struct NnzCsrSubset {
    static PyObject* call(Call& call) {
        const CsrGroupArguments<I> matrix(call, 0);
        // Bound as int32, where the CSC subset forms bind their gene_map as uint32.
        const auto gene_map = call.input<int32_t>(4);
        const auto nnz = output_table<uint32_t>(call, 5);
        const auto num_threads = call.scalar<uint32_t>(6);
        matrix.check_pattern();
        count_csr(matrix, GeneSubset{gene_map.data()}, nnz, num_threads, std::tuple{channel(nnz, One{})});
        Py_RETURN_NONE;
    }
};

template <class V, class I>
struct NnzTotalCsrSubset {
    static PyObject* call(Call& call) {
        const auto data = call.input<V>(0);
        const CsrGroupArguments<I> matrix(call, 1);
        const auto gene_map = call.input<int32_t>(5);
        const auto nnz = output_table<uint32_t>(call, 6);
        const auto total = output_table<double>(call, 7);
        const auto num_threads = call.scalar<uint32_t>(8);
        require::csr_entries(data, matrix.indices, matrix.indptr);
        // count_csr measures nnz only, so total must match it here, before its rows are written
        // with the same bounds.
        require::shape("total", total, static_cast<uint64_t>(nnz.rows()), static_cast<uint64_t>(nnz.cols()));
        // Counts do not depend on num_threads, but the last digits of total can. For two groups,
        // num_threads 3 splits a group of five cells into blocks of 2, 2 and 1 and adds three
        // partial sums, while num_threads 2 adds the cells straight into the group's row.
        count_csr(matrix, GeneSubset{gene_map.data()}, nnz, num_threads,
                  std::tuple{channel(nnz, One{}), channel(total, AsDouble<V>{data.data()})});
        Py_RETURN_NONE;
    }
};

}  // namespace

// Each list of names must keep the order of the positions its call reads, so an argument added in
// the middle shifts every later position there too.
void add_count_csr(ModuleBuilder& module) {
    module.add_fused<NnzCsr>("groupby_getnnz_csr",
                             {"indices", "indptr", "group_indices", "group_ends", "nnz", "num_threads"},
                             var<index_set>{0});
    module.add_fused<NnzCsrSubset>(
        "groupby_getnnz_csr_for_gene_subset",
        {"indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz", "num_threads"}, var<index_set>{0});
    module.add_fused<NnzTotalCsrSubset>(
        "groupby_getnnz_and_total_csr_for_gene_subset",
        {"data", "indices", "indptr", "group_indices", "group_ends", "gene_map", "nnz", "total", "num_threads"},
        var<value_set>{0}, var<index_set>{1});
}

}  // namespace velto::tessaly
