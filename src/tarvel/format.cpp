// Python bindings of the layout kernels: format tests, index sorting, zero removal.
#include "tarvel/format.hpp"

#include <atomic>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "plimso/row_ranges.hpp"
#include "tarvel/blocks.hpp"
#include "tarvel/functions.hpp"

namespace velto::tarvel {
namespace {

// True when row_passes(i) holds for every row in [0, n_row). In parallel each thread takes a
// block of rows; the first failing row clears the answer and asks every thread to stop, and the
// answer is cleared only together with that request, so the result does not depend on timing.
template <class RowTest>
bool all_rows_pass(uint32_t n_row, uint32_t num_threads, RowTest&& row_passes) {
    const uint32_t T = thread_count(num_threads, n_row);
    if (T <= 1) {
        for (uint32_t i = 0; i < n_row; ++i)
            if (!row_passes(i)) return false;
        return true;
    }
    std::atomic<uint32_t> passes{1};
    std::atomic<bool> stop{false};
    parallel(T, [&](uint32_t part) {
        const Block block = block_of(n_row, part, T);
        for (auto i = static_cast<uint32_t>(block.begin); i < block.end; ++i) {
            if (stop.load(std::memory_order_relaxed)) return;
            if (!row_passes(i)) {
                passes.fetch_and(0, std::memory_order_relaxed);
                stop.store(true, std::memory_order_release);
            }
        }
    });
    return !stop.load() && passes.load() != 0;
}

// The two format tests: n_row, Ap, Aj, num_threads in, a bool out. Canonical selects the
// strict test (row pointer and strictly increasing indices) over the sortedness test.
template <bool Canonical>
struct FormatTest {
    template <class I>
    struct kernel {
        static PyObject* call(Call& call) {
            const auto n_row = call.scalar<uint32_t>(0);
            auto Ap = call.input<I>(1);
            auto Aj = call.input<I>(2);
            const auto num_threads = call.scalar<uint32_t>(3);
            require::row_pointer(Ap, n_row, "Ap", "n_row");
            require::spans(Aj, Ap, n_row, "Aj", "Ap");
            const I* p = Ap.data();
            const I* j = Aj.data();
            return PyBool_FromLong(all_rows_pass(n_row, num_threads, [&](uint32_t i) {
                return Canonical ? row_is_canonical(p, j, i) : row_is_sorted(p, j, i);
            }));
        }
    };
};

template <class I, class W>
struct SortIndices {
    static PyObject* call(Call& call) {
        const auto n_row = call.scalar<uint32_t>(0);
        auto Ap = call.input<I>(1);
        auto Aj = call.output<I>(2);
        auto Ax = call.output<W>(3);
        const auto num_threads = call.scalar<uint32_t>(4);
        require::row_pointer(Ap, n_row, "Ap", "n_row");
        require::csr_entries(Ax, Aj, Ap, n_row, "Ax", "Aj", "Ap");
        const uint32_t T = thread_count(num_threads, n_row);
        if (T <= 1) {
            sort_rows(Ap.data(), Aj.data(), Ax.data(), 0, n_row);
            Py_RETURN_NONE;
        }
        // Rows balanced by stored entries: the sorting work is even however row lengths vary.
        plimso::for_each_row_range(Ap.data(), n_row, T, [&](uint64_t first, uint64_t end) {
            sort_rows(Ap.data(), Aj.data(), Ax.data(), uint32_t(first), uint32_t(end));
        });
        Py_RETURN_NONE;
    }
};

template <class I, class V>
struct EliminateZeros {
    static PyObject* call(Call& call) {
        const auto n_row = call.scalar<uint32_t>(0);
        call.scalar<uint32_t>(1);  // n_col: bound and checked like every argument, otherwise unused
        auto Ap = call.output<I>(2);
        auto Aj = call.output<I>(3);
        auto Ax = call.output<V>(4);
        require::row_pointer(Ap, n_row, "Ap", "n_row");
        require::csr_entries(Ax, Aj, Ap, n_row, "Ax", "Aj", "Ap");
        eliminate_zeros(n_row, Ap.data(), Aj.data(), Ax.data());
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_csr_has_canonical_format(ModuleBuilder& m) {
    m.add_fused<FormatTest<true>::kernel>("csr_has_canonical_format", {"n_row", "Ap", "Aj", "num_threads"},
                                          var<index_set>{1});
}
void add_csr_has_sorted_indices(ModuleBuilder& m) {
    m.add_fused<FormatTest<false>::kernel>("csr_has_sorted_indices", {"n_row", "Ap", "Aj", "num_threads"},
                                           var<index_set>{1});
}
void add_csr_sort_indices(ModuleBuilder& m) {
    m.add_fused<SortIndices>("csr_sort_indices", {"n_row", "Ap", "Aj", "Ax", "num_threads"}, var<index_set>{1},
                             var<word_set>{3});
}
void add_csr_eliminate_zeros(ModuleBuilder& m) {
    m.add_fused<EliminateZeros>("csr_eliminate_zeros", {"n_row", "n_col", "Ap", "Aj", "Ax"}, var<index_set>{2},
                                var<value_set>{4});
}

}  // namespace velto::tarvel
