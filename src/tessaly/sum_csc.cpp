// groupby_sum_csc: per-group sums of a CSC matrix, one specialisation per (value, index) type.
#include <tuple>

#include "tessaly/functions.hpp"

namespace velto::tessaly {
namespace {

template <class V, class I>
struct SumCsc {
    // Argument 0 is data, and the matrix takes the positions from 1 on, so has_missing follows at
    // 4, after group_map.
    static PyObject* call(Call& call) {
        const auto data = call.input<V>(0);
        const CscGroupArguments<I> matrix(call, 1);
        const bool has_missing = call.flag(4);
        const auto result = output_table<uint32_t>(call, 5);
        const auto num_threads = call.scalar<uint32_t>(6);
        // Low32 receives only a bare pointer, so the number of stored values is passed separately
        // as data.size().
        matrix.count_all_columns(has_missing, "result", result, num_threads,
                                 std::tuple{channel(result, Low32<V>{data.data()})}, data.size());
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_sum_csc(ModuleBuilder& module) {
    module.add_fused<SumCsc>("groupby_sum_csc",
                             {"data", "indices", "indptr", "group_map", "has_missing", "result", "num_threads"},
                             var<value_set>{0}, var<index_set>{1});
}

}  // namespace velto::tessaly
