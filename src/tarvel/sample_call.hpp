// The call shared by the three element-sampling functions; they differ only in how a sample
// finds its entry in the row (RowSearch) and in whether they poll for interrupts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/args.hpp"
#include "common/checks.hpp"
#include "common/module.hpp"
#include "tarvel/blocks.hpp"
#include "tarvel/sample_kernels.hpp"
#include "tarvel/work_split.hpp"

namespace velto::tarvel {

inline const Params sample_parameters = {"n_row", "Ap", "Aj", "Ax", "n_samples", "Bi", "Bj", "Bx", "num_threads"};

// (n_row, Ap, Aj, Ax, n_samples, Bi, Bj, Bx, num_threads) -> None. Samples are independent,
// so any split gives the same Bx; n_samples <= 0 writes nothing.
template <RowSearch search, class I, class V, class R, class C>
PyObject* sample_values_call(velto::Call& call) {
    call.scalar<uint32_t>(0);  // n_row: converted like every unsigned argument, not read
    const auto Ap = call.input<I>(1);
    const auto Aj = call.input<I>(2);
    const auto Ax = call.input<V>(3);
    const I n_samples = call.scalar<I>(4);
    const auto Bi = call.input<R>(5);
    const auto Bj = call.input<C>(6);
    const auto Bx = call.output<V>(7);
    const uint32_t num_threads = call.scalar<uint32_t>(8);
    require::csr_entries(Ax, Aj, Ap, "Ax", "Aj", "Ap");
    if (n_samples > 0)
        for (auto [name, length] : {std::pair{"Bi", Bi.size()}, std::pair{"Bj", Bj.size()}, std::pair{"Bx", Bx.size()}})
            require::at_least(name, length, uint64_t(n_samples), "n_samples");
    const uint32_t T = velto::thread_count(num_threads, static_cast<uint32_t>(n_samples));
    if (n_samples <= 0) Py_RETURN_NONE;
    // The canonical form never polls.
    using Tick = std::conditional_t<search == RowSearch::canonical, NoPoll, PollEvery8192>;
    run_blocks(static_cast<uint64_t>(n_samples), T, [&](const uint64_t begin, const uint64_t end) {
        sample_values<search>(Ap.data(), Aj.data(), Ax.data(), Bi.data(), Bj.data(), Bx.data(),
                              int64_t(begin), int64_t(end), Tick{});
    });
    Py_RETURN_NONE;
}

template <RowSearch search>
struct Sampler {
    template <class I, class V, class R, class C>
    struct kernel {
        static PyObject* call(Call& call) { return sample_values_call<search, I, V, R, C>(call); }
    };
};

// Registers one sampling function; V is the value set (sums) or the word set (copies).
template <RowSearch search, class ValueSet>
void add_sampler(ModuleBuilder& m, const char* name) {
    m.add_fused<Sampler<search>::template kernel>(name, sample_parameters, var<index_set>{1}, var<ValueSet>{3},
                                                  var<position_set>{5}, var<position_set>{6});
}

}  // namespace velto::tarvel
