// Per-row facts of CSR matrices (stored entries, thresholds on counts and on row sums), an
// element-wise at-least test, and the test for an all-zero column of a dense matrix.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "plimso/functions.hpp"
#include "plimso/table.hpp"
#include "plimso/thread_ranges.hpp"

namespace velto::plimso {
namespace {

// f(i) for i in [0, n): on the calling thread with the lock held when T = min(n, num_threads)
// is at most 1, else in contiguous static blocks over T threads.
template <class F>
void for_each_row(uint64_t n, uint32_t num_threads, F&& f) {
    const uint32_t parts = thread_count(num_threads, n);
    run(parts, [&](uint32_t part) {
        const uint32_t count = std::max<uint32_t>(parts, 1);
        const uint64_t end = split_point(n, part + 1, count);
        for (uint64_t i = split_point(n, part, count); i < end; ++i) f(i);
    });
}

// indptr[i + 1] - indptr[i] in the index type, wrapping as unsigned arithmetic does.
template <class I>
I row_length(const I* p, uint64_t i) {
    using U = std::make_unsigned_t<I>;
    return static_cast<I>(static_cast<U>(p[i + 1]) - static_cast<U>(p[i]));
}

// Stored entries per row, as unsigned 32-bit counts (the difference taken modulo 2^32).
template <class I>
struct GetnnzCsr {
    static PyObject* call(Call& call) {
        auto indptr = call.input<I>(0);
        auto output = call.output<uint32_t>(1);
        const auto num_threads = call.scalar<uint32_t>(2);
        require::at_least("indptr", indptr.size(), uint64_t(output.size()) + 1, "len(output) + 1");
        const I* p = indptr.data();
        uint32_t* out = output.data();
        for_each_row(output.size(), num_threads,
                     [&](uint64_t i) { out[i] = static_cast<uint32_t>(row_length(p, i)); });
        Py_RETURN_NONE;
    }
};

// output[i] = 1 where value(x, i) >= threshold, in the element type of x; the arguments are
// (x, threshold, output, num_threads), and x holds `extra` more elements than output (one
// more for a row pointer).
template <class T, class Value>
PyObject* at_least(Call& call, Value value, const char* what, uint64_t extra) {
    auto input = call.input<T>(0);
    const auto threshold = call.scalar<T>(1);
    auto output = call.output<mask_t>(2);
    const auto num_threads = call.scalar<uint32_t>(3);
    require::at_least(call.parameter(0), input.size(), uint64_t(output.size()) + extra, what);
    const T* x = input.data();
    mask_t* out = output.data();
    for_each_row(output.size(), num_threads, [&](uint64_t i) { out[i] = value(x, i) >= threshold; });
    Py_RETURN_NONE;
}

// Rows whose stored entries reach `threshold`, compared as signed index numbers.
template <class I>
struct GetnnzAtLeastThresholdCsr {
    static PyObject* call(Call& call) { return at_least<I>(call, &row_length<I>, "len(output) + 1", 1); }
};

// Counts that reach `threshold`, signed or unsigned as their element type is.
template <class P>
struct GreaterThanOrEqual {
    static PyObject* call(Call& call) {
        return at_least<P>(call, [](const P* nnz, uint64_t i) { return nnz[i]; }, "output", 0);
    }
};

// Row sum of `data` in its own element type (integers wrap as their type does), compared with
// the threshold: integers exactly, against the full unsigned 32-bit threshold; floats against
// the threshold converted to the float type, so a NaN sum fails.
template <class V>
bool row_sum_reaches(const V* data, uint64_t begin, uint64_t end, uint32_t threshold) {
    if constexpr (std::is_integral_v<V>) {
        using U = std::make_unsigned_t<V>;
        U sum = 0;
        for (uint64_t k = begin; k < end; ++k) sum += static_cast<U>(data[k]);
        return std::cmp_greater_equal(static_cast<V>(sum), threshold);
    } else {
        V sum = 0;
        for (uint64_t k = begin; k < end; ++k) sum += data[k];
        return sum >= static_cast<V>(threshold);
    }
}

// 1 where the sum of the row's values reaches `threshold`. Rows beyond `output` are never
// written, and the parallel route splits rows by stored entries (thread ranges of indptr).
template <class V, class I>
struct GetCountAtLeastThresholdCsr {
    static PyObject* call(Call& call) {
        auto data = call.input<V>(0);
        auto indptr = call.input<I>(1);
        const auto threshold = call.scalar<uint32_t>(2);
        auto output = call.output<mask_t>(3);
        const auto num_threads = call.scalar<uint32_t>(4);
        const uint64_t num_major = output.size();
        require::at_least("indptr", indptr.size(), num_major + 1, "len(output) + 1");
        require::spans(data, indptr, num_major);
        const V* values = data.data();
        const I* p = indptr.data();
        mask_t* out = output.data();
        const uint64_t rows = num_major;
        auto row = [&](uint64_t r) { out[r] = row_sum_reaches(values, uint64_t(p[r]), uint64_t(p[r + 1]), threshold); };
        const uint32_t parts = thread_count(num_threads, num_major);
        if (parts <= 1 || rows == 0) {
            for (uint64_t r = 0; r < rows; ++r) row(r);
            Py_RETURN_NONE;
        }
        // The split covers exactly the rows of output, however long indptr is.
        const ArrayView view = make_array_view(p, static_cast<Py_ssize_t>(rows + 1));
        parallel(parts, [&](uint32_t part) {
            const ThreadRange range = thread_offset<I>(view, part, parts);
            for (uint64_t r = range.first; r < range.end; ++r) row(r);
        });
        Py_RETURN_NONE;
    }
};

// True when some column of X holds no non-zero value; columns are scanned in order, each down
// its rows until a non-zero, and the first all-zero column ends the scan. -0.0 and NaN count
// as zero (only values below or above zero are non-zero).
template <class V>
struct HasAllZeroColumns {
    static PyObject* call(Call& call) {
        auto X = call.input<V, 2>(0);
        const uint32_t num_rows = static_cast<uint32_t>(X.rows());
        const uint32_t num_cols = static_cast<uint32_t>(X.cols());
        for (uint32_t j = 0; j < num_cols; ++j) {
            bool non_zero = false;
            for (uint32_t i = 0; i < num_rows && !non_zero; ++i) {
                const V value = X.row(i)[j];
                if constexpr (std::is_floating_point_v<V>) non_zero = value < 0 || value > 0;
                else non_zero = value != 0;
            }
            if (!non_zero) Py_RETURN_TRUE;
        }
        Py_RETURN_FALSE;
    }
};

}  // namespace

void add_get_count_at_least_threshold_csr(ModuleBuilder& m) {
    m.add_fused<GetCountAtLeastThresholdCsr>("get_count_at_least_threshold_csr",
                                             {"data", "indptr", "threshold", "output", "num_threads"},
                                             var<value_set>{0}, var<index_set>{1});
}

void add_getnnz_csr(ModuleBuilder& m) {
    m.add_fused<GetnnzCsr>("getnnz_csr", {"indptr", "output", "num_threads"}, var<index_set>{0});
}

void add_getnnz_at_least_threshold_csr(ModuleBuilder& m) {
    m.add_fused<GetnnzAtLeastThresholdCsr>("getnnz_at_least_threshold_csr",
                                           {"indptr", "threshold", "output", "num_threads"}, var<index_set>{0});
}

void add_greater_than_or_equal(ModuleBuilder& m) {
    m.add_fused<GreaterThanOrEqual>("greater_than_or_equal", {"nnz", "threshold", "output", "num_threads"},
                                    var<position_set>{0});
}

void add_has_all_zero_columns(ModuleBuilder& m) {
    m.add_fused<HasAllZeroColumns>("has_all_zero_columns", {"X"}, var<value_set, 2>{0});
}

}  // namespace velto::plimso
