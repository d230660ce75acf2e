// groupby_sum_csr: per-group sums of a CSR matrix, one specialisation per (value, index) type.
#include <tuple>

#include "tessaly/functions.hpp"

namespace velto::tessaly {
namespace {

template <class V, class I>
struct SumCsr {
    static PyObject* call(Call& call) {
        const auto data = call.input<V>(0);
        const CsrGroupArguments<I> matrix(call, 1);
        const auto result = output_table<uint32_t>(call, 5);
        const auto num_threads = call.scalar<uint32_t>(6);
        // This must come before sum_groups, because Low32 carries a bare pointer without a length
        // to check against.
        require::csr_entries(data, matrix.indices, matrix.indptr);
        const Groups groups = matrix.groups();
        // Each group needs its own row in result, and surplus rows are accepted. The group count
        // comes from group_ends.
        require::at_least("result", static_cast<uint64_t>(result.rows()), groups.count, "group_ends");
        // The column count handed on is the width of result, since the CSR arguments name no
        // column count of their own.
        sum_groups(matrix.pattern(), groups, std::tuple{channel(result, Low32<V>{data.data()})},
                   static_cast<uint32_t>(result.cols()), num_threads);
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_sum_csr(ModuleBuilder& module) {
    module.add_fused<SumCsr>("groupby_sum_csr",
                             {"data", "indices", "indptr", "group_indices", "group_ends", "result", "num_threads"},
                             var<value_set>{0}, var<index_set>{1});
}

}  // namespace velto::tessaly
