// Every float through exp_row and log_row, in rows of 1 to 100 values, against the maths
// library's expf and logf; and random and constructed bases through scaled_pow_row, for a table
// of powers and scales, against the library's pow. Prints the first mismatches and exits 1 if
// there is any.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/exact_rows.hpp"

template <class Row, class Library>
uint64_t mismatches_of(const char* name, Row row, Library library) {
    constexpr uint64_t patterns = uint64_t(1) << 32, block = uint64_t(1) << 16, widest = 100;
    uint64_t mismatches = 0;
#pragma omp parallel for schedule(dynamic) reduction(+ : mismatches)
    for (uint64_t start = 0; start < patterns; start += block) {
        float x[widest], y[widest];
        for (uint64_t first = start, width = 1 + start / block % widest; first < start + block;
             first += width, width = width % widest + 1) {
            const uint64_t n = std::min(width, start + block - first);
            for (uint64_t i = 0; i < n; ++i) {
                const uint32_t bits = uint32_t(first + i);
                std::memcpy(&x[i], &bits, sizeof(float));
            }
            row(x, y, n);
            for (uint64_t i = 0; i < n; ++i) {
                const float expected = library(x[i]);
                if (std::memcmp(&expected, &y[i], sizeof(float)) != 0 && ++mismatches <= 10)
                    std::printf("%s(%a) = %a, the row gives %a\n", name, x[i], expected, y[i]);
            }
        }
    }
    std::printf("%s: %llu mismatches\n", name, static_cast<unsigned long long>(mismatches));
    return mismatches;
}

// splitmix64: the i-th of a stream of random 64-bit words.
uint64_t random_word(uint64_t i) {
    uint64_t z = i * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e5a3ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

double from_bits(uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The i-th base of a case, of four kinds in turn: uniform in (0, 1]; any sign-less double from
// 2^-60 to 2^60; one whose scaled power lies near a midpoint between two floats (up to 2^18
// units of the base away from it), where the row must leave its value to the library or still
// round it the library's way; and edge values (zeros, negatives, infinities, NaN, subnormals,
// the largest double, values next to 1).
double base_of(uint64_t i, double power, double scale) {
    const uint64_t word = random_word(i);
    switch (i % 4) {
        case 0: return double((word >> 11) + 1) * 0x1p-53;
        case 1: return from_bits((uint64_t(1023 - 60 + word % 121) << 52) | (word >> 12));
        case 2: {
            // A float from 2^-100 to 2^100 and the midpoint above it, exact as a double.
            const float f = float(from_bits((uint64_t(1023 - 100 + word % 201) << 52) | ((word >> 20) << 29)));
            const double midpoint = (double(f) + double(std::nextafter(f, HUGE_VALF))) / 2;
            const double exact = power == 0.0 ? word * 0x1p-64 + 0.5 : std::pow(midpoint / scale, 1.0 / power);
            uint64_t bits;
            std::memcpy(&bits, &exact, sizeof bits);
            return from_bits(bits + (random_word(~i) % (uint64_t(1) << 19)) - (uint64_t(1) << 18));
        }
        default: {
            const double edges[] = {0.0, -0.0, -1.0, -0.5, -2.0, HUGE_VAL, -HUGE_VAL, NAN, 0x1p-1074, 0x1p-1023,
                                    0x1p-1022, 0x1.fffffffffffffp+1023, 1.0, 0x1.0000000000001p0, 0x1.fffffffffffffp-1};
            constexpr uint64_t count = sizeof edges / sizeof edges[0];
            const uint64_t pick = word % (2 * count);
            return pick < count ? edges[pick] : (pick % 2 ? 1.0 : -1.0) * from_bits((uint64_t(word % 2047) << 52) | (word >> 12));
        }
    }
}

uint64_t pow_mismatches() {
    const double powers[] = {2.0, 1.0, 0.5, 3.0, -2.0, 8.0, -8.0, 7.99, 0.1, 1.0 / 3, 0.0, -0.75, 8.5};
    const double scales[] = {1.0, std::exp(-20.0), std::exp(-2.0), 0x1p-100, 3.5};
    constexpr uint64_t per_case = uint64_t(1) << 23, block = uint64_t(1) << 12, widest = 100;
    uint64_t mismatches = 0;
    for (const double power : powers)
        for (const double scale : scales) {
            const auto library = [&](double b) { return float(scale * std::pow(b, power)); };
#pragma omp parallel for schedule(dynamic) reduction(+ : mismatches)
            for (uint64_t start = 0; start < per_case; start += block) {
                double x[widest];
                float y[widest];
                for (uint64_t first = start, width = 1 + start / block % widest; first < start + block;
                     first += width, width = width % widest + 1) {
                    const uint64_t n = std::min(width, start + block - first);
                    for (uint64_t i = 0; i < n; ++i) x[i] = base_of(first + i, power, scale);
                    velto::scaled_pow_row(x, power, scale, y, n, library);
                    for (uint64_t i = 0; i < n; ++i) {
                        const float expected = library(x[i]);
                        if (std::memcmp(&expected, &y[i], sizeof(float)) != 0 && ++mismatches <= 10)
                            std::printf("%a x pow(%a, %a) = %a, the row gives %a\n", scale, x[i], power,
                                        expected, y[i]);
                    }
                }
            }
        }
    std::printf("pow: %llu mismatches\n", static_cast<unsigned long long>(mismatches));
    return mismatches;
}

int main() {
    const uint64_t exp_mismatches = mismatches_of("expf", velto::exp_row, [](float v) { return std::exp(v); });
    const uint64_t log_mismatches = mismatches_of("logf", velto::log_row, [](float v) { return std::log(v); });
    const uint64_t pow_mismatches_found = pow_mismatches();
    return exp_mismatches + log_mismatches + pow_mismatches_found == 0 ? 0 : 1;
}
