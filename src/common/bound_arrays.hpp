// The arrays one call has bound so far, and the rule they must keep: no two of them share
// memory where either is written. Outputs are caller-allocated and nothing is copied, so an
// output that overlaps an input would be read after it was written, and two overlapping outputs
// would be written by different threads at once; such a call is refused as the second array
// binds, before any output is written and before any thread starts. Arrays that are only read
// may share memory freely. The members of a list argument are claimed together, so that a list
// of n arrays costs O(n log n), not a comparison of every member with every one before it.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstdint>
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

// One array of a list argument's members, for BoundArrays::claim_members.
struct MemberClaim {
  Footprint footprint;
  Access access;
  ArgumentPlace place;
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

  // Claims the members of a list argument, with the answer and the message that claim() would
  // give them one by one in their order. Claimed so, each member is compared with every
  // written array before it (and a written member with every array before it): linear while
  // the call holds few written arrays, which is what an ordinary call and a list of inputs
  // hold. Past that the members are sorted by their first byte and checked in one sweep, in
  // O(n log n) plus an exact test for each pair whose bounds interleave; only a refused list
  // is looked at again, to find the first member that one-by-one claims would have refused.
  void claim_members(const std::vector<MemberClaim>& members, const char* const* parameters) {
    if (one_by_one_compares(members) <= compares_per_array * (members.size() + written_.size() + read_.size())) {
      for (const MemberClaim& m : members) claim(m.footprint, m.access, m.place, parameters);
      return;
    }
    const std::size_t refused = Sweep(*this, members).first_refused();
    for (std::size_t i = 0; i < refused; ++i) record(members[i]);
    if (refused < members.size()) {
      const MemberClaim& m = members[refused];
      claim(m.footprint, m.access, m.place, parameters);  // shares a byte with an array before it
    }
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
    std::size_t size() const { return static_cast<std::size_t>(count_) + spill_.size(); }

   private:
    static constexpr int inline_capacity = 16;
    Entry inline_[inline_capacity];
    int count_ = 0;
    std::vector<Entry> spill_;
  };

  // Where claiming one by one stops paying: more compares than this per array bound.
  static constexpr std::size_t compares_per_array = 32;

  // The pairs of bounds that claim() would compare for `members`, one after another.
  std::size_t one_by_one_compares(const std::vector<MemberClaim>& members) const {
    std::size_t written = written_.size(), read = read_.size(), compares = 0;
    for (const MemberClaim& m : members) {
      compares += written + (m.access == Access::written ? read : 0);
      ++(m.access == Access::written ? written : read);
    }
    return compares;
  }

  static Entry entry_of(const MemberClaim& m) {
    return {m.footprint.low(), m.footprint.high(), m.footprint, m.place, -1};
  }
  // Records a member that is known to keep the rule.
  void record(const MemberClaim& m) {
    if (!m.footprint.empty()) (m.access == Access::written ? written_ : read_).push(entry_of(m));
  }

  // The arrays bound so far and a list's members, in order of their first byte, for the
  // question whether some member shares a byte with an array bound before or with another
  // member, where either is written. Pairs of arrays bound before were answered as they bound.
  class Sweep {
   public:
    // Holds the footprints of `bound` and `members` by address: neither may change while it
    // is asked.
    Sweep(const BoundArrays& bound, const std::vector<MemberClaim>& members) : count_(members.size()) {
      items_.reserve(bound.written_.size() + bound.read_.size() + members.size());
      for (const Entries* entries : {&bound.written_, &bound.read_})
        entries->each([&](const Entry& e) {
          items_.push_back({e.low, e.high, &e.footprint, 0, entries == &bound.written_, false});
        });
      for (std::size_t i = 0; i < members.size(); ++i) {
        const Footprint& f = members[i].footprint;
        if (!f.empty()) items_.push_back({f.low(), f.high(), &f, i, members[i].access == Access::written, true});
      }
      std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.low < b.low; });
    }

    // The first member that claiming one by one would refuse (members.size() for none): the
    // end of the shortest prefix of members that holds such a pair.
    std::size_t first_refused() {
      if (!conflicts(count_)) return count_;
      std::size_t clean = 0, refused = count_ - 1;  // members [0, clean) keep the rule, [0, refused] do not
      while (clean < refused) {
        const std::size_t middle = clean + (refused - clean) / 2;
        if (conflicts(middle + 1)) refused = middle;
        else clean = middle + 1;
      }
      return refused;
    }

   private:
    // Whether such a pair exists among the arrays bound before and members [0, count).
    bool conflicts(std::size_t count) {
      written_open_.clear();
      read_open_.clear();
      for (const Item& item : items_) {
        if (item.member && item.order >= count) continue;
        if (meets_open(written_open_, item) || (item.written && meets_open(read_open_, item))) return true;
        (item.written ? written_open_ : read_open_).push_back(&item);
      }
      return false;
    }

    // Small, as sorting moves it about: the footprint's bounds, and the footprint itself for the
    // exact test of interleaving bounds.
    struct Item {
      const char* low;
      const char* high;
      const Footprint* footprint;
      std::size_t order;  // the member's place in its list
      bool written;
      bool member;
    };

    // Whether `item` shares a byte with one of `open`, the items before it in address order
    // whose bounds reach past its first byte: the others are dropped, each once. Every item
    // left open interleaves with `item` and is tested exactly.
    static bool meets_open(std::vector<const Item*>& open, const Item& item) {
      for (std::size_t k = 0; k < open.size();) {
        const Item& other = *open[k];
        if (other.high <= item.low) {
          open[k] = open.back();
          open.pop_back();
        } else if ((item.member || other.member) && overlap(*item.footprint, *other.footprint)) {
          return true;
        } else {
          ++k;
        }
      }
      return false;
    }

    std::size_t count_;  // members
    std::vector<Item> items_;
    std::vector<const Item*> written_open_, read_open_;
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
