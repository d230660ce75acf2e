// normalize_rows: every row of `arr` scaled to unit L2 length into `out`.
#include "common/checks.hpp"
#include "common/module.hpp"
#include "harmonize/functions.hpp"
#include "harmonize/rows.hpp"

namespace velto::harmonize {
namespace {

PyObject* normalize_rows(Call& call) {
    const auto arr = call.input<float, 2>(0);
    const auto out = call.output<float, 2>(1);
    const auto num_threads = call.scalar<uint32_t>(2);
    // `out` may be larger than `arr` (only its leading block is written), never smaller.
    require::at_least("out", uint64_t(out.rows()), uint64_t(arr.rows()), "arr");
    if (arr.rows() > 0) require::at_least("a row of out", uint64_t(out.cols()), uint64_t(arr.cols()), "a row of arr");
    const Rows in(arr), to(out);
    const uint32_t T = thread_count(num_threads, in.rows);
    run(T, [&](uint32_t part) { normalize_share(in, to, part, T > 1 ? T : 1); });
    Py_RETURN_NONE;
}

}  // namespace

void add_normalize_rows(ModuleBuilder& m) { m.add("normalize_rows", {"arr", "out", "num_threads"}, normalize_rows); }

}  // namespace velto::harmonize
