// Variable-length string datasets: their references are read in region 1 beside the fixed
// datasets and chunks; then the strings are grouped by heap collection, every distinct
// collection is sized and read once, its heap objects are walked into a per-thread lookup row
// indexed by object index, and the strings are gathered into two new arrays per dataset
// (int64 offsets of n + 1 entries, uint8 data).
#pragma once
#include <Python.h>

#include <cstdint>
#include <vector>

#include "common/arrays.hpp"
#include "common/list_arguments.hpp"
#include "wembly/parts.hpp"

namespace velto::wembly {

// Byte widths of a file's global heap records, from its sizes of lengths and offsets.
struct HeapLayout {
    uint32_t length_size;
    uint32_t offset_size;
    // Reference: sequence length (4), collection address (offset_size), object index (4).
    uint64_t reference_size() const { return offset_size + 8; }
    // Collection and object headers: the 8 fixed bytes and a length, padded to 8 bytes.
    uint64_t header_size() const { return (length_size + 8 + 7) / 8 * 8; }
};

// One variable-length dataset of n strings and its working arrays.
struct StringDataset {
    uint64_t file_offset = 0;
    uint32_t n = 0;
    std::vector<char> raw_references;
    std::vector<uint64_t> addresses;         // collection address of string i
    std::vector<uint32_t> object_indices;    // heap object index of string i
    std::vector<uint32_t> sorted_order;      // positions by collection address
    std::vector<uint64_t> unique_addresses;  // one per collection, ascending
    std::vector<uint64_t> group_boundaries;  // sorted position where each collection's strings begin, then n
    std::vector<uint64_t> collection_sizes;
    std::vector<uint64_t> collection_offsets;  // where each collection starts in `collections`
    uint64_t collections_total = 0;
    std::vector<char> collections;          // the dataset's collections back to back
    std::vector<uint64_t> string_offsets;   // string i's data in `collections`
    Ref offsets_array, data_array;          // the outputs
    int64_t* offsets = nullptr;
};

class StringReader {
 public:
    // The datasets' reference arrays and string counts; sizes the reference buffers.
    StringReader(const View<uint64_t>& file_offsets, const View<uint64_t>& num_strings, HeapLayout layout,
                 uint32_t num_threads);

    // Region 1's third and fourth shares: part t's reference reads (large datasets split over
    // all parts, small ones dealt out whole). Tags start at `first_tag`.
    void add_reference_ranges(std::vector<PartRanges>& parts, uint64_t first_tag);
    // Parses the references a completed range of add_reference_ranges brought in.
    void parse(uint64_t tag);

    // Everything after region 1: grouping, collection sizes and contents, the strings. Returns
    // (offsets list, data list).
    PyObject* gather(Reader& reader);

 private:
    void group(StringDataset& d);
    void walk_collection(uint32_t part, StringDataset& d, uint64_t collection);

    struct ReferenceRange {
        uint32_t dataset;
        uint64_t first, end;
    };

    HeapLayout layout_;
    uint32_t T_;
    std::vector<StringDataset> datasets_;
    std::vector<ReferenceRange> reference_ranges_;
    uint64_t first_tag_ = 0;
    uint32_t lookup_stride_ = 1;
    std::vector<uint64_t> lookup_offsets_, lookup_lengths_;  // T rows of lookup_stride_ entries
    std::vector<std::vector<uint32_t>> recorded_;            // per part: indices its last walk set
    std::atomic<bool> missing_object_{false};
};

}  // namespace velto::wembly
