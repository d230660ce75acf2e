// ln of binomial upper tails in double precision: a normal approximation with continuity
// correction where both n*p and n*(1-p) exceed 10, otherwise the exact sum anchored at its
// largest term. ln Gamma follows Cephes' lgam for positive arguments and ln erfc the GNU
// Scientific Library's log-erfc, with their published coefficient tables.
#pragma once

#include <cmath>
#include <cstdint>

namespace velto::doublets {

inline constexpr double inverse_sqrt_pi = 0.5641895835477563;
inline constexpr double inverse_sqrt_2 = 0.7071067811865476;
inline constexpr double log_one_half = -0.6931471805599453;
inline constexpr double log_sqrt_2pi = 0.9189385332046728;

// ln Gamma(x) for x > 0 (callers pass whole numbers >= 1). Stirling's series from 13 on;
// below, a shift into [2, 3) and a rational approximation there.
inline double log_gamma(double x) {
    static constexpr double A[] = {8.11614167470508450300e-4, -5.95061904284301438324e-4, 7.93650340457716943945e-4,
                                   -2.77777777730099687205e-3, 8.33333333333331927722e-2};
    static constexpr double B[] = {-1.37825152569120859100e3, -3.88016315134637840924e4, -3.31612992738871184744e5,
                                   -1.16237097492762307383e6, -1.72173700820839662146e6, -8.53555664245765465627e5};
    static constexpr double C[] = {-3.51815701436523470549e2, -1.70642106651881159223e4, -2.20528590553854454839e5,
                                   -1.13933444367982507207e6, -2.53252307177582951285e6, -2.01889141433532773231e6};
    if (x >= 13.0) {
        const double q = (x - 0.5) * std::log(x) - x + log_sqrt_2pi;
        const double x2 = x * x;
        if (x >= 1000.0) {
            if (x > 1.0e8) return q;
            return q + ((7.936507936507937e-4 / x2 - 2.777777777777778e-3) / x2 + 0.08333333333333333) / x;
        }
        return q + ((((A[0] / x2 + A[1]) / x2 + A[2]) / x2 + A[3]) / x2 + A[4]) / x;
    }
    double z = 1.0, shift = 0.0, u = x;
    while (u >= 3.0) {
        shift -= 1.0;
        u = x + shift;
        z *= u;
    }
    while (u < 2.0) {
        z /= u;
        shift += 1.0;
        u = x + shift;
    }
    if (u == 2.0) return std::log(std::fabs(z));
    const double t = x + shift - 2.0;
    const double b = ((((B[0] * t + B[1]) * t + B[2]) * t + B[3]) * t + B[4]) * t + B[5];
    const double c = (((((t + C[0]) * t + C[1]) * t + C[2]) * t + C[3]) * t + C[4]) * t + C[5];
    return std::log(std::fabs(z)) + t * b / c;
}

// ln erfc(x): a series near 0, ln of a rational approximation of erfc(x)*exp(x^2) above 8,
// and ln(erfc(x)) between.
inline double log_erfc(double x) {
    if (x * x < 0.02460783300575925) {
        const double y = x * inverse_sqrt_pi;
        constexpr double pi = 3.14159265358979323846;
        constexpr double c3 = (4.0 - pi) / 3.0, c4 = 2.0 * (1.0 - pi / 3.0);
        constexpr double c5 = -0.001829764677455021, c6 = 0.02629651521057465, c7 = -0.01621575378835404;
        constexpr double c8 = 0.00125993961762116, c9 = 0.00556964649138, c10 = -0.0045563339802;
        constexpr double c11 = 0.0009461589032, c12 = 0.0013200243174, c13 = -0.00142906, c14 = 0.00048204;
        double series = c8 + y * (c9 + y * (c10 + y * (c11 + y * (c12 + y * (c13 + y * c14)))));
        series = y * (1.0 + y * (1.0 + y * (c3 + y * (c4 + y * (c5 + y * (c6 + y * (c7 + y * series)))))));
        return -2.0 * series;
    }
    if (x > 8.0) {
        static constexpr double P[] = {2.97886562639399288862, 7.409740605964741794425, 6.1602098531096305440906,
                                       5.019049726784267463450058, 1.275366644729965952479585264,
                                       0.5641895835477550741253201704};
        static constexpr double Q[] = {3.3690752069827527677, 9.608965327192787870698, 17.08144074746600431571095,
                                       12.0489519278551290360340491, 9.396034016235054150430579648,
                                       2.260528520767326969591866945, 1.0};
        double num = P[5];
        for (int i = 4; i >= 0; --i) num = x * num + P[i];
        double den = Q[6];
        for (int i = 5; i >= 0; --i) den = x * den + Q[i];
        return std::log(num / den) - x * x;
    }
    return std::log(std::erfc(x));
}

// ln P(X = k), X ~ Binomial(n, p), from ln p, ln(1 - p) and ln Gamma(n + 1).
inline double log_binomial_pmf(uint32_t k, uint32_t n, double lp, double lq, double L) {
    return L - log_gamma(double(uint32_t(k + 1))) - log_gamma(double(uint32_t(n - k + 1))) + double(k) * lp +
           double(n - k) * lq;
}

// ln P(X > k), X ~ Binomial(n, p).
// Cost: O(1) under the normal approximation; n - k terms of two ln Gamma and one exp otherwise.
inline double log_binomial_tail(uint32_t k, uint32_t n, double p) {
    const double np = double(n) * p;
    if (np > 10.0 && (1.0 - p) * double(n) > 10.0) {
        const double z = ((double(k) + 0.5) - np) / std::sqrt((1.0 - p) * np) * inverse_sqrt_2;
        return log_erfc(z) + log_one_half;
    }
    const double lp = std::log(p), lq = std::log1p(-p), L = log_gamma(double(n) + 1.0);
    const double mode = std::floor((double(n) + 1.0) * p);
    const uint32_t m = mode > double(k) ? static_cast<uint32_t>(mode) : k + 1;
    const double l = log_binomial_pmf(m, n, lp, lq, L);
    double sum = 0.0;
    // Each term relative to the largest one, so that none underflows before the sum.
    for (uint64_t i = uint64_t(k) + 1; i <= n; ++i)
        sum += std::exp(L - log_gamma(double(i + 1)) - log_gamma(double(n - i + 1)) + double(i) * lp +
                        double(n - i) * lq - l);
    return std::log(sum) + l;
}

}  // namespace velto::doublets
