// The element types of the system and their names, and compile-time lists of types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace velto {

template <class... Ts>
struct types {
  static constexpr std::size_t size = sizeof...(Ts);
};

// The sets that element-type variables of multi-type functions range over, in their order.
using value_set = types<int32_t, uint32_t, int64_t, uint64_t, float, double>;
using position_set = types<int32_t, uint32_t, int64_t, uint64_t>;
using index_set = types<int32_t, int64_t>;
using word_set = types<uint32_t, uint64_t>;

// One-byte masks and flags: any one-byte integer or boolean array binds (non-zero = true).
using mask_t = uint8_t;

enum class Kind : char { signed_int = 'i', unsigned_int = 'u', floating = 'f' };

template <class T>
struct element;
#define VELTO_ELEMENT(T, NAME, KIND)                        \
  template <>                                               \
  struct element<T> {                                       \
    static constexpr const char* name = NAME;               \
    static constexpr Kind kind = KIND;                      \
    static constexpr std::size_t size = sizeof(T);          \
  };
VELTO_ELEMENT(int32_t, "int", Kind::signed_int)
VELTO_ELEMENT(uint32_t, "unsigned int", Kind::unsigned_int)
VELTO_ELEMENT(int64_t, "long long", Kind::signed_int)
VELTO_ELEMENT(uint64_t, "unsigned long long", Kind::unsigned_int)
VELTO_ELEMENT(float, "float", Kind::floating)
VELTO_ELEMENT(double, "double", Kind::floating)
VELTO_ELEMENT(int8_t, "signed char", Kind::signed_int)
VELTO_ELEMENT(uint8_t, "unsigned char", Kind::unsigned_int)
VELTO_ELEMENT(int16_t, "short", Kind::signed_int)
VELTO_ELEMENT(uint16_t, "unsigned short", Kind::unsigned_int)
#undef VELTO_ELEMENT

// The type name of an element type of a set, as used in signature strings.
template <class T>
constexpr const char* type_name() {
  return element<std::remove_const_t<T>>::name;
}

}  // namespace velto
