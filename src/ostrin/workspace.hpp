// The working arrays of one irlba call, allocated zero-filled at set-up and freed on every exit
// path, and the small decomposition of the projected matrix B. Bases and B are column-major.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrin/lapack.hpp"
#include "ostrin/products.hpp"

namespace velto::ostrin {

// The floor of alpha and beta (the scale floor), and the starting value of Smax, the
// single-precision machine epsilon to the power 2/3.
static_assert(std::bit_cast<uint32_t>(scale_floor) == 0x322BCC77u);
inline constexpr float norm_floor = scale_floor;
inline constexpr float initial_largest_singular_value = std::bit_cast<float>(0x37CB2FF5u);

// value, or the floor when the floor is larger (a NaN stays NaN and is caught at the next
// decomposition).
inline float floored(float value) { return norm_floor > value ? norm_floor : value; }

template <class T>
std::vector<T> zeros(uint64_t count) {
    if (count > std::vector<T>().max_size()) throw std::bad_alloc();
    return std::vector<T>(count, T(0));
}

struct Workspace {
    uint64_t num_cells;
    uint32_t num_genes;
    uint32_t m;  // subspace size
    std::vector<float> clipped_stddev, U, U_new, V, V_new, B, Ub, Sb, Vbt, remainder;
    std::vector<int> iwork;
    std::vector<float> work;
    int lwork = 0;

    Workspace(uint64_t n, uint32_t genes, uint32_t subspace_size)
        : num_cells(n), num_genes(genes), m(subspace_size),
          clipped_stddev(zeros<float>(genes)),
          U(zeros<float>(n * subspace_size)),
          U_new(zeros<float>(n * subspace_size)),
          V(zeros<float>(uint64_t(genes) * subspace_size)),
          V_new(zeros<float>(uint64_t(genes) * subspace_size)),
          B(zeros<float>(uint64_t(subspace_size) * (uint64_t(subspace_size) + 1))),
          Ub(zeros<float>(uint64_t(subspace_size) * subspace_size)),
          Sb(zeros<float>(subspace_size)),
          Vbt(zeros<float>(uint64_t(subspace_size) * (uint64_t(subspace_size) + 1))),
          remainder(zeros<float>(genes)),
          iwork(zeros<int>(8 * uint64_t(subspace_size))) {
        float query = 0.0f;
        check_status(sgesdd('S', int(m), int(m) + 1, B.data(), int(m), Sb.data(), Ub.data(), int(m), Vbt.data(),
                            int(m), &query, -1, iwork.data()));
        if (!(query < 2147483648.0f)) throw std::bad_alloc();  // beyond what LAPACK can index
        lwork = static_cast<int>(query);
        // The first m entries also hold re-orthogonalisation coefficients.
        work = zeros<float>(std::max<uint64_t>(uint64_t(lwork), m));
    }

    float* U_column(uint32_t j) { return U.data() + uint64_t(j) * num_cells; }
    float* V_column(uint32_t j) { return V.data() + uint64_t(j) * num_genes; }
    float& B_at(uint32_t row, uint32_t column) { return B[row + uint64_t(column) * m]; }
    // Ub[m - 1, i]: the last component of the i-th left singular vector of B.
    float last_of_Ub(uint32_t i) const { return Ub[(m - 1) + uint64_t(i) * m]; }

    // Sb, Ub and the first m rows of Vbt from B, which is destroyed. B is checked first: LAPACK
    // may never return from a matrix that holds an infinity.
    void decompose() {
        for (float value : B)
            if (!std::isfinite(value)) throw std::invalid_argument("the input holds values that are not finite");
        check_status(sgesdd('S', int(m), int(m) + 1, B.data(), int(m), Sb.data(), Ub.data(), int(m), Vbt.data(),
                            int(m), work.data(), lwork, iwork.data()));
    }

    static void check_status(int info) {
        if (info != 0) throw std::range_error("sgesdd failed with info " + std::to_string(info));
    }
};

}  // namespace velto::ostrin
