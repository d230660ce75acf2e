// parallel_subset_1d_ruvo and parallel_subset_2d_ruvo: gathers of raw 32- or 64-bit words by
// an index array. They always release the interpreter lock and never lower the requested
// thread count (0 asks for all threads).
#include <cstring>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "plimso/functions.hpp"

namespace velto::plimso {
namespace {

// Gathers items [0, num_rows): copy(i, indices[i]) for each, split statically over the threads.
// Pre: every index is non-negative and below the input's length; the output has num_rows items.
template <class I, class Copy>
void gather(const I* indices, uint32_t num_rows, uint32_t num_threads, Copy&& copy) {
    if (num_rows == 0) {
        WithoutLock unlocked;
        return;
    }
    const uint32_t parts = static_cast<uint32_t>(runtime_threads(num_threads));
    parallel(parts, [&](uint32_t part) {
        const uint64_t end = split_point(num_rows, part + 1, parts);
        for (uint64_t i = split_point(num_rows, part, parts); i < end; ++i)
            copy(i, static_cast<uint32_t>(indices[i]));
    });
}

// Output[i] = input[indices[i]] for one-dimensional word arrays.
template <class W, class I>
struct Subset1d {
    static PyObject* call(Call& call) {
        auto input = call.input<W>(0);
        auto indices = call.input<I>(1);
        auto output = call.output<W>(2);
        const auto num_threads = call.scalar<uint32_t>(3);
        require::at_least("output_arr", output.size(), indices.size(), "indices");
        const W* in = input.data();
        W* out = output.data();
        gather(indices.data(), static_cast<uint32_t>(indices.size()), num_threads,
               [&](uint64_t i, uint32_t row) { out[i] = in[row]; });
        Py_RETURN_NONE;
    }
};

// Output row i = input row indices[i]; each array is addressed with its own row step.
template <class W, class I>
struct Subset2d {
    static PyObject* call(Call& call) {
        auto input = call.input<W, 2>(0);
        auto indices = call.input<I>(1);
        auto output = call.output<W, 2>(2);
        const auto num_threads = call.scalar<uint32_t>(3);
        require::at_least("output_arr", output.rows(), indices.size(), "indices");
        require::at_least("a row of output_arr", output.cols(), input.cols(), "a row of input_arr");
        const uint32_t num_cols = static_cast<uint32_t>(input.cols());
        gather(indices.data(), static_cast<uint32_t>(indices.size()), num_threads,
               [&](uint64_t i, uint32_t row) {
                   std::memcpy(output.row(i), input.row(row), sizeof(W) * num_cols);
               });
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_parallel_subset_1d_ruvo(ModuleBuilder& m) {
    m.add_fused<Subset1d>("parallel_subset_1d_ruvo", {"input_arr", "indices", "output_arr", "num_threads"},
                          var<word_set>{0}, var<position_set>{1});
}

void add_parallel_subset_2d_ruvo(ModuleBuilder& m) {
    m.add_fused<Subset2d>("parallel_subset_2d_ruvo", {"input_arr", "indices", "output_arr", "num_threads"},
                          var<word_set, 2>{0}, var<position_set>{1});
}

}  // namespace velto::plimso
