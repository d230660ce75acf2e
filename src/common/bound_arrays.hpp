// The arrays one call has bound so far, and the rule they must keep: no two of them share
// memory where either is written. Outputs are caller-allocated and nothing is copied, so an
// output that overlaps an input would be read after it was written, and two overlapping outputs
// would be written by different threads at once; such a call is refused as the second array
// binds, before any output is written and before any thread starts. Arrays that are only read
// may share memory freely.
#pragma once
#include <Python.h>

#include <cstdio>
#include <vector>

#include "common/arrays.hpp"
#include "common/footprint.hpp"

namespace velto {

enum class Access { read, written };

// Where an array came from, for the message: parameter `parameter`, or member `member` of that
// list parameter (else -1), or that member's attribute `field` (csr_hstack's arrays[2].indptr).
struct ArgumentPlace {
  int parameter;
  int member;
  const char* field;
};

class BoundArrays {
 public:
  // Records an array that binds and refuses it when it overlaps one bound before (unless
  // `same_as` names that one's parameter and the two address the same places: one argument
  // given twice for an operation in place). Parameter names come from `parameters`.
  void claim(const Footprint& footprint, Access access, ArgumentPlace place, const char* const* parameters,
             int same_as = -1) {
    if (footprint.empty()) return;
    const Entry entry{footprint.low(), footprint.high(), footprint, place, same_as};
    check_against(written_, entry, parameters);
    if (access == Access::written) check_against(read_, entry, parameters);
    (access == Access::written ? written_ : read_).push(entry);
  }

 private:
  struct Entry {
    const char* low;   // the footprint's bounds, so that arrays that lie apart take two compares
    const char* high;
    Footprint footprint;
    ArgumentPlace place;
    int same_as;
  };

  // A handful of entries inline (a call's own parameters), a vector only for long lists.
  class Entries {
   public:
    void push(const Entry& entry) {
      if (count_ < inline_capacity) inline_[count_++] = entry;
      else spill_.push_back(entry);
    }
    template <class F>
    void each(F&& f) const {
      for (int i = 0; i < count_; ++i) f(inline_[i]);
      for (const Entry& entry : spill_) f(entry);
    }

   private:
    static constexpr int inline_capacity = 16;
    Entry inline_[inline_capacity];
    int count_ = 0;
    std::vector<Entry> spill_;
  };

  static void check_against(const Entries& bound, const Entry& entry, const char* const* parameters) {
    bound.each([&](const Entry& other) {
      if (entry.low < other.high && other.low < entry.high) check_pair(entry, other, parameters);
    });
  }

  // Two arrays whose bounds interleave: the exact test, and the one pair allowed to coincide.
  [[gnu::noinline]] static void check_pair(const Entry& entry, const Entry& other, const char* const* parameters) {
    if (!overlap(entry.footprint, other.footprint)) return;
    if (entry.same_as == other.place.parameter && other.place.member < 0 &&
        same_places(entry.footprint, other.footprint))
      return;
    refuse(entry.place, other.place, parameters);
  }

  [[noreturn, gnu::cold, gnu::noinline]] static void refuse(const ArgumentPlace& place, const ArgumentPlace& other,
                                                           const char* const* parameters) {
    char name[256], other_name[256];
    format_name(name, place, parameters);
    format_name(other_name, other, parameters);
    raise_value_error("%s must not overlap %s", name, other_name);
  }

  static void format_name(char (&text)[256], const ArgumentPlace& place, const char* const* parameters) {
    const char* parameter = parameters[place.parameter];
    if (place.member < 0) std::snprintf(text, sizeof text, "%s", parameter);
    else if (!place.field) std::snprintf(text, sizeof text, "%s[%d]", parameter, place.member);
    else std::snprintf(text, sizeof text, "%s[%d].%s", parameter, place.member, place.field);
  }

  Entries written_, read_;
};

}  // namespace velto
