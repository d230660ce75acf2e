// Typed, non-owning views of array arguments through the buffer protocol. Inputs are taken
// read-only, outputs writable; the element type and number of dimensions must match exactly
// and the last dimension must be contiguous. Nothing is ever copied or cast.
#pragma once
#include <Python.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/errors.hpp"
#include "common/footprint.hpp"
#include "common/types.hpp"

namespace velto {

// The fixed-layout view that crosses plimso's function table by value: owner, data address and
// eight entries each of shape, strides and suboffsets. Routines read `data` and `shape[0]`.
struct ArrayView {
  PyObject* owner;
  char* data;
  Py_ssize_t shape[8];
  Py_ssize_t strides[8];
  Py_ssize_t suboffsets[8];
};

template <class T>
ArrayView make_array_view(T* data, Py_ssize_t length) {
  ArrayView view{};
  view.data = reinterpret_cast<char*>(const_cast<std::remove_const_t<T>*>(data));
  view.shape[0] = length;
  view.strides[0] = sizeof(T);
  view.suboffsets[0] = -1;
  return view;
}

namespace buffer_format {

struct Code {
  char code = 0;
  bool native_order = true;   // false for an explicitly byte-swapped buffer
  bool standard_size = false;  // '<', '>', '=', '!' prefixes use the standard sizes
  bool complex = false;
};

inline Code parse(const char* format) {
  Code c;
  if (!format) format = "B";
  switch (*format) {
    case '@': ++format; break;
    case '=': case '<': c.standard_size = true; ++format; break;
    case '>': case '!': c.standard_size = true; c.native_order = false; ++format; break;
    default: break;
  }
  if (*format == 'Z') c.complex = true, ++format;
  c.code = *format;
  if (format[0] && format[1]) c.code = 'T';  // anything longer is a record or an array spec
  return c;
}

inline Kind kind_of(char code, bool& known) {
  known = true;
  switch (code) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return Kind::signed_int;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': case '?': case 'c': return Kind::unsigned_int;
    case 'e': case 'f': case 'd': case 'g': return Kind::floating;
    default: known = false; return Kind::signed_int;
  }
}

inline std::size_t size_of(const Code& c) {
  switch (c.code) {
    case 'b': case 'B': case '?': case 'c': return 1;
    case 'h': case 'H': case 'e': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'l': case 'L': return c.standard_size ? 4 : sizeof(long);
    case 'q': case 'Q': case 'd': case 'n': case 'N': return 8;
    case 'g': return sizeof(long double);
    default: return 0;
  }
}

// The quoted C name of a format code, for mismatch messages.
inline const char* describe(const Code& c) {
  if (c.complex) {
    switch (c.code) {
      case 'f': return "'complex float'";
      case 'd': return "'complex double'";
      case 'g': return "'complex long double'";
      default: return "unparseable format string";
    }
  }
  switch (c.code) {
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case '?': return "'bool'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'n': return "'Py_ssize_t'";
    case 'N': return "'size_t'";
    case 'e': return "'half'";
    case 'f': return "'float'";
    case 'd': return "'double'";
    case 'g': return "'long double'";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's': case 'p': return "a string";
    case 'T': return "a struct";
    case 0: return "end";
    default: return "unparseable format string";
  }
}

// True when a buffer of this format holds elements of type T.
template <class T>
bool matches(const Code& c) {
  using E = element<std::remove_const_t<T>>;
  bool known = false;
  Kind kind = kind_of(c.code, known);
  if (!known || c.complex) return false;
  if constexpr (std::is_same_v<std::remove_const_t<T>, mask_t>) return size_of(c) == 1 && kind != Kind::floating;
  return kind == E::kind && size_of(c) == E::size;
}

}  // namespace buffer_format

[[noreturn]] inline void raise_value_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(PyExc_ValueError, format, args);
  va_end(args);
  throw python_error();
}

// How the rows of a 2-D view may lie: with padding between them (any row stride, e.g. a
// column slice of a wider matrix), or packed one after another (C-contiguous), for kernels
// and BLAS calls that read the whole matrix as one block.
enum class Layout { padded_rows, c_contiguous };

// Acquires `object`'s buffer as an N-dimensional array of T with a contiguous last dimension
// (and packed rows for Layout::c_contiguous). T const: read-only request; otherwise the buffer
// must be writable.
template <class T, int N, Layout L = Layout::padded_rows>
void acquire_buffer(PyObject* object, Py_buffer& buffer) {
  static_assert(N == 1 || N == 2, "views are one- or two-dimensional");
  int flags = PyBUF_RECORDS_RO;
  if constexpr (!std::is_const_v<T>) flags |= PyBUF_WRITABLE;
  check(PyObject_GetBuffer(object, &buffer, flags));
  auto fail = [&](auto&&... args) {
    PyBuffer_Release(&buffer);
    raise_value_error(args...);
  };
  if (buffer.ndim != N)
    fail("Buffer has wrong number of dimensions (expected %d, got %d)", N, buffer.ndim);
  buffer_format::Code code = buffer_format::parse(buffer.format);
  if (!code.native_order && buffer.itemsize > 1)
    fail("Big-endian buffer not supported on little-endian compiler");
  if (!buffer_format::matches<T>(code))
    fail("Buffer dtype mismatch, expected %s%s%s but got %s", "'", type_name<T>(), "'",
         buffer_format::describe(code));
  if (buffer.itemsize != static_cast<Py_ssize_t>(sizeof(T)))
    fail("Item size of buffer (%zd bytes) does not match size of '%s' (%zd bytes)", buffer.itemsize,
         type_name<T>(), static_cast<Py_ssize_t>(sizeof(T)));
  if (buffer.shape[N - 1] > 1 && buffer.strides[N - 1] != static_cast<Py_ssize_t>(sizeof(T)))
    fail("Buffer not C contiguous.");
  if constexpr (N == 2 && L == Layout::c_contiguous)
    if (buffer.shape[0] > 1 && buffer.shape[1] > 0 &&
        buffer.strides[0] != buffer.shape[1] * static_cast<Py_ssize_t>(sizeof(T)))
      fail("Buffer not C contiguous.");
  if (buffer.suboffsets && buffer.suboffsets[0] >= 0) fail("Buffer has indirect dimensions.");
}

// Rows of a 2-D array, row r starting r * stride bytes after row 0. The stride stays in bytes:
// it need not be a whole number of elements (the 2-D field of a packed record array has rows of
// 17 bytes for four uint32), and a stride divided by the element size misplaces every row after
// the first.
template <class T>
struct StridedRows {
  T* first;
  Py_ssize_t stride;

  T* row(uint64_t r) const {
    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(first) + static_cast<Py_ssize_t>(r) * stride);
  }
};

// A typed view of one array argument, released when it goes out of scope (with the lock held).
// View<const float> is a read-only 1-D input, View<float, 2> a writable 2-D output; the rows of
// a view bound with Layout::c_contiguous lie cols() elements apart.
template <class T, int N = 1>
class View {
 public:
  using value_type = T;

  View() = default;
  // Binds `object` (None binds as an empty view only when `none_is_empty`).
  View(PyObject* object, bool none_is_empty = false, Layout layout = Layout::padded_rows) {
    if (object == Py_None && none_is_empty) return;
    if (layout == Layout::c_contiguous)
      acquire_buffer<T, N, Layout::c_contiguous>(object, buffer_);
    else
      acquire_buffer<T, N>(object, buffer_);
    held_ = true;
    data_ = static_cast<T*>(buffer_.buf);
    for (int d = 0; d < N; ++d) shape_[d] = buffer_.shape[d];
    if constexpr (N == 2) row_stride_ = buffer_.shape[0] > 1 ? buffer_.strides[0] : shape_[1] * Py_ssize_t(sizeof(T));
  }
  View(View&& other) noexcept { *this = std::move(other); }
  View& operator=(View&& other) noexcept {
    if (this != &other) {
      release();
      buffer_ = other.buffer_;
      held_ = std::exchange(other.held_, false);
      data_ = other.data_;
      row_stride_ = other.row_stride_;
      for (int d = 0; d < N; ++d) shape_[d] = other.shape_[d];
    }
    return *this;
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() { release(); }

  T* data() const { return data_; }
  Py_ssize_t size() const { return N == 1 ? shape_[0] : shape_[0] * shape_[1]; }
  Py_ssize_t shape(int d) const { return shape_[d]; }
  Py_ssize_t rows() const { return shape_[0]; }
  Py_ssize_t cols() const { return shape_[N - 1]; }
  // Bytes between the starts of consecutive rows (2-D views; rows may be padded, reversed or
  // repeated, and lie any number of bytes apart).
  Py_ssize_t row_stride() const { return row_stride_; }
  StridedRows<T> strided_rows() const { return {data_, row_stride_}; }
  T* row(Py_ssize_t r) const { return strided_rows().row(static_cast<uint64_t>(r)); }
  T& operator[](Py_ssize_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + shape_[0]; }
  bool empty() const { return size() == 0; }
  PyObject* owner() const { return held_ ? buffer_.obj : nullptr; }
  // The bytes the view spans (none for a None bound as empty).
  Footprint footprint() const {
    const auto* first = reinterpret_cast<const char*>(data_);
    const Py_ssize_t width = shape_[N - 1] * Py_ssize_t(sizeof(T));
    if constexpr (N == 1) return {first, held_ ? 1 : 0, 0, width};
    else return {first, held_ ? shape_[0] : 0, row_stride_, width};
  }

  ArrayView array_view() const {
    ArrayView view{};
    view.owner = owner();
    view.data = reinterpret_cast<char*>(const_cast<std::remove_const_t<T>*>(data_));
    for (int d = 0; d < 8; ++d) view.suboffsets[d] = -1;
    for (int d = 0; d < N; ++d) {
      view.shape[d] = shape_[d];
      view.strides[d] = held_ ? buffer_.strides[d] : Py_ssize_t(sizeof(T));
    }
    return view;
  }

 private:
  void release() {
    if (held_) PyBuffer_Release(&buffer_);
    held_ = false;
  }

  Py_buffer buffer_{};
  bool held_ = false;
  T* data_ = nullptr;
  Py_ssize_t shape_[N] = {};
  Py_ssize_t row_stride_ = 0;
};

}  // namespace velto
