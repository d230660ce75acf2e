// Element conversion between the six element types. Every combination has a defined
// result, also out of range: float to integer never relies on the hardware's or the
// language's behaviour for values that do not fit.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/truncate.hpp"

namespace velto::tarvel {

// Truncation toward zero into int64; NaN, infinities and truncations outside
// [-2^63, 2^63 - 1] give -2^63. -2^63 is a double, and no double lies in (-2^63 - 1, -2^63).
inline int64_t float_to_int64(double v) {
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
    return INT64_MIN;
}

// Truncation toward zero into int32; NaN, infinities and truncations outside
// [-2^31, 2^31 - 1] give -2^31.
inline int32_t float_to_int32(double v) {
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return INT32_MIN;
}

template <class To, class From>
inline To convert(From v) {
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
        const double d = v;  // float -> double is exact
        if constexpr (std::is_same_v<To, int32_t>) return float_to_int32(d);
        else if constexpr (std::is_same_v<To, int64_t>) return float_to_int64(d);
        // Low 32 bits of the int64 truncation: NaN, infinities and magnitudes of 2^63 or more give 0.
        else if constexpr (std::is_same_v<To, uint32_t>) return truncate_low32(d);
        // Exact on [0, 2^64), negatives above -2^63 wrap modulo 2^64, everything else gives 2^63.
        else return truncate_u64(d);
    } else {
        // Integer <-> integer is modular (sign or zero extension, low bits); integer -> float
        // and float <-> float round to nearest, overflow to infinity.
        return static_cast<To>(v);
    }
}

// output[i] = convert(input[i]) for i in [begin, end). Same-type copies move the bits
// unchanged, NaN payloads and -0.0 included (memmove: input and output may be one array).
template <class From, class To>
void cast_range(const From* input, To* output, size_t begin, size_t end) {
    if constexpr (std::is_same_v<From, To>) {
        if (end > begin) std::memmove(output + begin, input + begin, (end - begin) * sizeof(To));
    } else {
        for (size_t i = begin; i < end; ++i) output[i] = convert<To>(input[i]);
    }
}

}  // namespace velto::tarvel
