// normalize_rows: every row of `arr` scaled to unit L2 length into `out`.
#include "common/checks.hpp"
#include "common/module.hpp"
#include "harmonize/functions.hpp"
#include "harmonize/rows.hpp"

namespace velto::harmonize {
namespace {

PyObject* normalize_rows(Call& call) {
    const auto arr = call.input<float, 2>(0);
    const auto out = call.output_or_same_as<float, 2>(1, 0);  // in place when out is arr
    const auto num_threads = call.scalar<uint32_t>(2);
    // `out` may be larger than `arr` (only its leading block is written), never smaller.
    require::at_least("out", uint64_t(out.rows()), uint64_t(arr.rows()), "arr");
    if (arr.rows() > 0) require::at_least("a row of out", uint64_t(out.cols()), uint64_t(arr.cols()), "a row of arr");
    const uint64_t rows = uint64_t(arr.rows()), cols = uint64_t(arr.cols());
    const StridedRows<const float> in = arr.strided_rows();
    const StridedRows<float> to = out.strided_rows();
    const uint32_t T = thread_count(num_threads, rows);
    run(T, [&](uint32_t part) { normalize_share(in, to, rows, cols, part, T > 1 ? T : 1); });
    Py_RETURN_NONE;
}

}  // namespace

void add_normalize_rows(ModuleBuilder& m) { m.add("normalize_rows", {"arr", "out", "num_threads"}, normalize_rows); }

}  // namespace velto::harmonize
