// PCG32 (XSH-RR) random numbers. The state is one 64-bit word owned by the caller; there is
// no global generator. Every routine touches only the state it is given, so threads drawing
// from their own states need no synchronisation. All state arithmetic is modulo 2^64.
#pragma once

#include <cmath>
#include <cstdint>

namespace velto::plimso {

inline constexpr uint64_t pcg_multiplier = 6364136223846793005ULL;  // 0x5851F42D4C957F2D
inline constexpr uint64_t pcg_increment = 1442695040888963407ULL;   // 0x14057B7EF767814F

inline uint64_t pcg_step(const uint64_t x) { return x * pcg_multiplier + pcg_increment; }

// XSH-RR output of a state: the high bits, xor-shifted, rotated right by the top five bits.
inline uint32_t pcg_output(const uint64_t x) {
    const uint32_t v = static_cast<uint32_t>(((x >> 18) ^ x) >> 27);
    const uint32_t r = static_cast<uint32_t>(x >> 59);
    return (v >> r) | (v << ((32 - r) & 31));
}

// The state reached from 0 by one step, adding the seed and one more step:
// the constant is pcg_increment * (pcg_multiplier + 1).
inline uint64_t srand(const uint64_t seed) { return seed * pcg_multiplier + 0x1A08EE1184BA6D32ULL; }

// Output of the current state; the state advances by one step.
inline uint32_t rand(uint64_t* state) {
    const uint64_t x = *state;
    *state = pcg_step(x);
    return pcg_output(x);
}

// Uniform in [0, bound) by multiply-and-shift with rejection. Bound 0 and 1 give 0; a power of
// two never rejects. Each attempt advances the state once.
inline uint32_t randint(const uint32_t bound, uint64_t* state) {
    uint64_t m = static_cast<uint64_t>(rand(state)) * bound;
    uint32_t low = static_cast<uint32_t>(m);
    if (low < bound) {
        // (2^32 - bound) mod bound; bound is non-zero here because low < bound.
        const uint32_t threshold = (0u - bound) % bound;
        while (low < threshold) {
            m = static_cast<uint64_t>(rand(state)) * bound;
            low = static_cast<uint32_t>(m);
        }
    }
    return static_cast<uint32_t>(m >> 32);
}

// In [0, 1]: the rounding conversion to float maps the 128 largest outputs to exactly 1.0.
inline float random_uniform(uint64_t* state) {
    return static_cast<float>(rand(state)) * 0x1p-32f;
}

// Box-Muller, cosine half only; at least two steps per call (a zero first uniform is redrawn).
// All arithmetic is single precision except the angle, which is formed in double and rounded.
inline float random_normal(uint64_t* state) {
    float u1;
    do {
        u1 = random_uniform(state);
    } while (u1 == 0.0f);
    const float u2 = random_uniform(state);
    const float radius = std::sqrt(-2.0f * std::log(u1));
    const float angle = static_cast<float>(static_cast<double>(u2) * 6.283185307179586);
    return radius * std::cos(angle);
}

}  // namespace velto::plimso
