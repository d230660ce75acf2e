// Python binding of `cast`: every element of `input` converted into `output`'s element type.
#include "tarvel/cast.hpp"

#include "common/checks.hpp"
#include "common/module.hpp"
#include "tarvel/blocks.hpp"
#include "tarvel/functions.hpp"

namespace velto::tarvel {
namespace {

template <class From, class To>
struct Cast {
    static PyObject* call(Call& call) {
        auto input = call.input<From>(0);
        auto output = call.output<To>(1);
        const auto num_threads = call.scalar<uint32_t>(2);
        require::at_least("output", output.size(), input.size(), "input");
        const uint64_t n = static_cast<uint64_t>(input.size());
        const From* in = input.data();
        To* out = output.data();
        // Only an explicit 1 runs serially; the thread count is not limited by n, and 0 asks
        // for the runtime's maximum.
        if (num_threads == 1) {
            cast_range(in, out, 0, n);
        } else if (n > 0) {
            const uint32_t parts = static_cast<uint32_t>(runtime_threads(num_threads));
            parallel(parts, [&](uint32_t part) {
                const Block block = block_of(n, part, parts);
                cast_range(in, out, block.begin, block.end);
            });
        }
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_cast(ModuleBuilder& m) {
    m.add_fused<Cast>("cast", {"input", "output", "num_threads"}, var<value_set>{0}, var<value_set>{1});
}

}  // namespace velto::tarvel
