// csr_hstack: CSR matrices that share their rows, placed side by side into caller arrays.
// Row r of the result is row r of matrix 0, then row r of each later matrix with its column
// offset added. Values move as raw words, so one specialisation serves every type of a width.
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "plimso/functions.hpp"
#include "common/list_arguments.hpp"

namespace velto::plimso {
namespace {

template <class I, class W>
struct Matrix {
    View<const W> data;
    View<const I> indices;
    View<const I> indptr;
};

// Positions and offsets are unsigned of the index width (32-bit in the int32 forms).
template <class I, class W>
class Stacker {
 public:
    using U = std::make_unsigned_t<I>;

    Stacker(const std::vector<Matrix<I, W>>& matrices, const I* offsets, W* data, I* indices)
        : matrices_(matrices), offsets_(offsets), data_(data), indices_(indices) {}

    // Stored entries of row r over all matrices.
    U row_length(uint64_t r) const {
        U length = 0;
        for (const auto& m : matrices_) length += static_cast<U>(m.indptr[r + 1]) - static_cast<U>(m.indptr[r]);
        return length;
    }

    // Writes row r starting at position p; returns the position after it.
    U write_row(uint64_t r, U p) const {
        for (size_t j = 0; j < matrices_.size(); ++j) {
            const auto& m = matrices_[j];
            const U begin = static_cast<U>(m.indptr[r]);
            const U length = static_cast<U>(m.indptr[r + 1]) - begin;
            std::memcpy(data_ + p, m.data.data() + begin, sizeof(W) * length);
            const I* columns = m.indices.data() + begin;
            if (j == 0) {
                std::memcpy(indices_ + p, columns, sizeof(I) * length);
            } else {
                const U offset = static_cast<U>(static_cast<uint32_t>(offsets_[j]));
                for (U k = 0; k < length; ++k) indices_[p + k] = static_cast<I>(static_cast<U>(columns[k]) + offset);
            }
            p += length;
        }
        return p;
    }

 private:
    const std::vector<Matrix<I, W>>& matrices_;
    const I* offsets_;
    W* data_;
    I* indices_;
};

// An attribute of one of the matrices, as a view of its own.
template <class T>
View<const T> member_array(const Ref& array) {
    return View<const T>(reinterpret_cast<PyObject*>(require_ndarray(array.get())));
}

template <class I, class W>
struct CsrHstack {
    static PyObject* call(Call& call) {
        Ref arrays = list_argument(call, 0, "arrays", "object of type 'NoneType' has no len()");
        auto offsets = call.input<I>(1);
        auto data = call.output<W>(2);
        auto indices = call.output<I>(3);
        auto indptr = call.output<I>(4);
        const auto num_major = call.scalar<uint32_t>(5);
        const auto num_threads = call.scalar<uint32_t>(6);

        // Every matrix's arrays are bound like buffer arguments before anything is written
        // ("arrays[2].indptr" in messages).
        const Py_ssize_t count = PyList_GET_SIZE(arrays.get());
        std::vector<Matrix<I, W>> matrices;
        std::vector<MemberClaim> members;
        matrices.reserve(count);
        members.reserve(3 * count);
        for (Py_ssize_t j = 0; j < count; ++j) {
            PyObject* matrix = PyList_GET_ITEM(arrays.get(), j);
            Ref matrix_data(check(PyObject_GetAttrString(matrix, "data")));
            Ref matrix_indices(check(PyObject_GetAttrString(matrix, "indices")));
            Ref matrix_indptr(check(PyObject_GetAttrString(matrix, "indptr")));
            const auto& m = matrices.emplace_back(Matrix<I, W>{
                member_array<W>(matrix_data), member_array<I>(matrix_indices), member_array<I>(matrix_indptr)});
            for (auto [footprint, field] : {std::pair{m.data.footprint(), "data"},
                                            std::pair{m.indices.footprint(), "indices"},
                                            std::pair{m.indptr.footprint(), "indptr"}})
                members.push_back({footprint, Access::read, {0, int(j), field}});
        }
        call.claim_members(members);

        // Every array holds what the rows stacked reach, and the outputs what they receive.
        require::at_least("offsets", offsets.size(), uint64_t(count), "arrays");
        require::at_least("indptr", indptr.size(), uint64_t(num_major) + 1, "num_major + 1");
        uint64_t total = 0;
        for (Py_ssize_t j = 0; j < count; ++j) {
            const std::string name = "arrays[" + std::to_string(j) + "]";
            const auto& m = matrices[j];
            require::at_least((name + ".indptr").c_str(), m.indptr.size(), uint64_t(num_major) + 1, "num_major + 1");
            const uint64_t end = require::csr_entries(m.data, m.indices, m.indptr, num_major, (name + ".data").c_str(),
                                                      (name + ".indices").c_str(), (name + ".indptr").c_str());
            total += end - std::min(end, require::entries_of(m.indptr, 0));
        }
        require::at_least("data", data.size(), total, "the stored entries stacked");
        require::at_least("indices", indices.size(), total, "the stored entries stacked");

        using U = typename Stacker<I, W>::U;
        const Stacker<I, W> stacker(matrices, offsets.data(), data.data(), indices.data());
        I* row_pointer = indptr.data();
        if (num_threads == 1) {
            row_pointer[0] = 0;
            U p = 0;
            for (uint64_t r = 0; r < num_major; ++r) row_pointer[r + 1] = static_cast<I>(p = stacker.write_row(r, p));
            Py_RETURN_NONE;
        }
        // Two regions with the prefix sum between them; every pass uses all requested threads.
        row_pointer[0] = 0;
        if (num_major == 0) Py_RETURN_NONE;
        const uint32_t parts = static_cast<uint32_t>(runtime_threads(num_threads));
        auto rows_of = [&](uint32_t part, auto&& body) {
            const uint64_t end = split_point(num_major, part + 1, parts);
            for (uint64_t r = split_point(num_major, part, parts); r < end; ++r) body(r);
        };
        parallel(parts, [&](uint32_t part) {
            rows_of(part, [&](uint64_t r) { row_pointer[r + 1] = static_cast<I>(stacker.row_length(r)); });
        });
        for (uint64_t k = 1; k < num_major; ++k)
            row_pointer[k + 1] = static_cast<I>(static_cast<U>(row_pointer[k + 1]) + static_cast<U>(row_pointer[k]));
        parallel(parts, [&](uint32_t part) {
            rows_of(part, [&](uint64_t r) { stacker.write_row(r, static_cast<U>(row_pointer[r])); });
        });
        Py_RETURN_NONE;
    }
};

}  // namespace

void add_csr_hstack(ModuleBuilder& m) {
    m.add_fused<CsrHstack>("csr_hstack", {"arrays", "offsets", "data", "indices", "indptr", "num_major", "num_threads"},
                           var<index_set>{1}, var<word_set>{2});
}

}  // namespace velto::plimso
