// bin_count, weighted_bin_count and the table entry bin_count_nogil.
#include "plimso/bincount.hpp"

#include "common/checks.hpp"
#include "common/module.hpp"
#include "plimso/functions.hpp"
#include "plimso/table.hpp"

namespace velto::plimso {
namespace {

template <class A>
struct BinCount {
  static PyObject* call(Call& call) {
    auto arr = call.input<A>(0);
    auto counts = call.output<uint32_t>(1);
    auto num_threads = call.scalar<uint32_t>(2);
    bin_count<A, uint32_t>(arr.data(), arr.size(), nullptr, counts.data(), counts.size(), num_threads);
    Py_RETURN_NONE;
  }
};

template <class A, class W>
struct WeightedBinCount {
  static PyObject* call(Call& call) {
    auto arr = call.input<A>(0);
    auto weights = call.input<W>(1);
    auto counts = call.output<W>(2);
    auto num_threads = call.scalar<uint32_t>(3);
    require::at_least("weights", weights.size(), arr.size(), "arr");
    bin_count<A, W>(arr.data(), arr.size(), weights.data(), counts.data(), counts.size(), num_threads);
    Py_RETURN_NONE;
  }
};

}  // namespace

// Runs with or without the interpreter lock and raises nothing: a failure is printed and handed
// to the unraisable-error hook, and reported to the caller by a non-zero status so that it never
// goes on with partial counts.
template <class A>
int bin_count_nogil(ArrayView arr, ArrayView counts, uint32_t num_threads) {
  try {
    bin_count<A, uint32_t>(reinterpret_cast<const A*>(arr.data), uint64_t(arr.shape[0]), nullptr,
                           reinterpret_cast<uint32_t*>(counts.data), uint64_t(counts.shape[0]), num_threads);
    return 0;
  } catch (...) {
    PyGILState_STATE state = PyGILState_Ensure();
    set_python_error_from_current_exception();
    report_unraisable((level_package() + "plimso.bin_count_nogil").c_str());
    PyGILState_Release(state);
    return -1;
  }
}
template int bin_count_nogil<int32_t>(ArrayView, ArrayView, uint32_t);
template int bin_count_nogil<uint32_t>(ArrayView, ArrayView, uint32_t);
template int bin_count_nogil<int64_t>(ArrayView, ArrayView, uint32_t);

void add_bin_count(ModuleBuilder& m) {
  m.add_fused<BinCount>("bin_count", {"arr", "counts", "num_threads"}, var<position_set>{0});
}

void add_weighted_bin_count(ModuleBuilder& m) {
  m.add_fused<WeightedBinCount>("weighted_bin_count", {"arr", "weights", "counts", "num_threads"},
                                var<position_set>{0}, var<value_set>{1});
}

}  // namespace velto::plimso
