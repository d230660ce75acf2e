// Python bindings of the bounds checks and index wrapping.
#include "tarvel/bounds.hpp"

#include <stdexcept>
#include <type_traits>

#include "common/module.hpp"
#include "tarvel/blocks.hpp"
#include "tarvel/functions.hpp"

namespace velto::tarvel {
namespace {

// The element index runs as an unsigned 32-bit number: a longer array could not be checked in
// full, so it is refused rather than checked in part.
template <class T>
uint32_t array_length(const View<T>& x) {
    if (static_cast<uint64_t>(x.size()) > UINT32_MAX)
        throw std::overflow_error("x holds 2^32 or more elements; at most 2^32 - 1 can be checked");
    return static_cast<uint32_t>(x.size());
}

PyObject* as_bool(uint32_t flag) { return PyBool_FromLong(flag != 0); }

// The road of all four calls: binds x (read-only when X is const), length and num_threads,
// runs step(x, length, begin, end, flags) over blocks of x and returns result(flags).
template <class X, class Length, class Step, class Result>
PyObject* check_call(Call& call, Step&& step, Result&& result) {
    using T = std::remove_const_t<X>;
    auto x = [&] {
        if constexpr (std::is_const_v<X>) return call.input<T>(0);
        else return call.output<T>(0);
    }();
    const T length = static_cast<T>(call.scalar<Length>(1));
    const auto num_threads = call.scalar<uint32_t>(2);
    const uint32_t n = array_length(x);
    CheckFlags flags;
    run_blocks(n, thread_count(num_threads, n), [&](uint64_t begin, uint64_t end) {
        step(x.data(), length, static_cast<uint32_t>(begin), static_cast<uint32_t>(end), flags);
    });
    return result(flags);
}

PyObject* out_of_bounds(const CheckFlags& flags) { return as_bool(flags.out_of_bounds); }

// (out_of_bounds, negative_indices); after an early finish the second flag is the one its
// finisher saw.
PyObject* bounds_and_negative(const CheckFlags& flags) {
    const uint32_t negative = flags.out_of_bounds ? flags.negative_at_stop.load() : flags.negative_indices.load();
    return Py_BuildValue("(NN)", as_bool(flags.out_of_bounds), as_bool(negative));
}

PyObject* none(const CheckFlags&) { Py_RETURN_NONE; }

// check_bounds_only takes an unsigned 32-bit length whatever the width of x.
template <class W>
struct CheckBoundsOnly {
    static PyObject* call(Call& call) {
        return check_call<const W, uint32_t>(call, check_bounds_block<W>, out_of_bounds);
    }
};

template <class I>
struct CheckBoundsAndNegativeIndices {
    static PyObject* call(Call& call) {
        return check_call<const I, I>(call, check_negative_block<I>, bounds_and_negative);
    }
};

template <class I>
struct CheckBoundsAndWrapAround {
    static PyObject* call(Call& call) { return check_call<I, I>(call, check_wrap_block<I>, out_of_bounds); }
};

template <class I>
struct WrapAround {
    static PyObject* call(Call& call) {
        return check_call<I, I>(
            call, [](I* x, I length, uint32_t begin, uint32_t end, CheckFlags&) { wrap_block(x, length, begin, end); },
            none);
    }
};

const Params parameters = {"x", "length", "num_threads"};

}  // namespace

void add_check_bounds_only(ModuleBuilder& m) {
    m.add_fused<CheckBoundsOnly>("check_bounds_only", parameters, var<word_set>{0});
}
void add_check_bounds_and_negative_indices(ModuleBuilder& m) {
    m.add_fused<CheckBoundsAndNegativeIndices>("check_bounds_and_negative_indices", parameters, var<index_set>{0});
}
void add_check_bounds_and_wrap_around(ModuleBuilder& m) {
    m.add_fused<CheckBoundsAndWrapAround>("check_bounds_and_wrap_around", parameters, var<index_set>{0});
}
void add_wrap_around(ModuleBuilder& m) {
    m.add_fused<WrapAround>("wrap_around", parameters, var<index_set>{0});
}

}  // namespace velto::tarvel
