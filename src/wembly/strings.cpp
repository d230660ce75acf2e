/*
 * Turns on-disk references to variable-length strings into an offsets array and a byte array per
 * dataset. The work runs in a fixed order: the constructor sizes the reference buffers,
 * add_reference_ranges queues reads into them, parse decodes each completed range, and gather does
 * the rest, so gather must wait until all ranges are parsed. Inside gather, strings sorted by
 * collection address let each distinct collection of a dataset be read and walked once. Parts work
 * without locks because each writes its own ranges, its own lookup row and its own strings.
 */
#include "wembly/strings.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <new>
#include <stdexcept>

#include "common/numpy.hpp"

namespace velto::wembly {
namespace {

// Used twice: it decides whether a dataset's references are split among the parts, and whether
// group fills its sorted copy in parallel.
constexpr uint32_t large_dataset_strings = 10000;
// Heap objects carry 16-bit indices: a larger reference index names no object.
constexpr uint64_t max_lookup_stride = 65536;

// A little-endian field of `width` (1..8) bytes in a zeroed 64-bit word.
uint64_t read_field(const char* at, uint32_t width) {
    uint64_t value = 0;
    std::memcpy(&value, at, width);
    return value;
}

uint64_t split(uint64_t n, uint32_t t, uint32_t T) { return split_point(n, t, T); }

}  // namespace

// The reference buffers get their final size here because add_reference_ranges hands out pointers
// into them; resizing one afterwards would leave queued reads pointing at old memory.
StringReader::StringReader(const View<uint64_t>& file_offsets, const View<uint64_t>& num_strings, HeapLayout layout,
                           uint32_t num_threads)
    : layout_(layout), T_(num_threads), datasets_(static_cast<std::size_t>(file_offsets.size())) {
    for (std::size_t k = 0; k < datasets_.size(); ++k) {
        const uint64_t n = num_strings[static_cast<Py_ssize_t>(k)];
        // Counts and the positions in sorted_order are 32-bit, so a larger n would be cut off by
        // the cast below.
        if (n > UINT32_MAX) raise_value_error("vlen_num_strings[%zu] is larger than 4294967295", k);
        StringDataset& d = datasets_[k];
        d.file_offset = file_offsets[static_cast<Py_ssize_t>(k)];
        d.n = static_cast<uint32_t>(n);
        d.raw_references.assign(n * layout_.reference_size(), 0);
        d.addresses.assign(n, 0);
        d.object_indices.assign(n, 0);
        d.sorted_order.assign(n, 0);
    }
}

// Large datasets: part t reads references [t*n/T, (t+1)*n/T) of each. Small ones: part t takes
// the small datasets at list positions of the split of their number, each in one read.
void StringReader::add_reference_ranges(std::vector<PartRanges>& parts, uint64_t first_tag) {
    first_tag_ = first_tag;
    std::vector<uint32_t> large, small;
    for (uint32_t k = 0; k < datasets_.size(); ++k) {
        if (datasets_[k].n >= large_dataset_strings) large.push_back(k);
        else if (datasets_[k].n > 0) small.push_back(k);
    }
    const uint64_t size = layout_.reference_size();
    auto add = [&](uint32_t t, uint32_t k, uint64_t first, uint64_t end) {
        StringDataset& d = datasets_[k];
        // The tag is the index this range is about to get in reference_ranges_, so it must be
        // taken before the push_back; parse subtracts first_tag_ to find the entry again.
        parts[t].ranges.push_back({d.raw_references.data() + first * size, (end - first) * size,
                                   d.file_offset + first * size, first_tag_ + reference_ranges_.size()});
        reference_ranges_.push_back({k, first, end});
    };
    for (uint32_t t = 0; t < T_; ++t) {
        for (uint32_t k : large) {
            const uint64_t first = split(datasets_[k].n, t, T_), end = split(datasets_[k].n, t + 1, T_);
            if (first < end) add(t, k, first, end);
        }
        // With 3 small datasets and 2 parts the split points are 0, 1 and 3: part 0 takes the
        // first, part 1 the other two.
        for (uint64_t i = split(small.size(), t, T_); i < split(small.size(), t + 1, T_); ++i)
            add(t, small[i], 0, datasets_[small[i]].n);
    }
}

// Ranges do not overlap, so completed ranges can be parsed in any order.
void StringReader::parse(uint64_t tag) {
    const ReferenceRange& range = reference_ranges_[tag - first_tag_];
    StringDataset& d = datasets_[range.dataset];
    const uint64_t size = layout_.reference_size();
    for (uint64_t i = range.first; i < range.end; ++i) {
        const char* reference = d.raw_references.data() + i * size;
        // With 8-byte offsets a reference is 16 bytes: the address sits at bytes 4 to 11 and the
        // object index at 12 to 15. The leading sequence length is not read, since walk_collection
        // takes lengths from the heap objects.
        d.addresses[i] = read_field(reference + 4, layout_.offset_size);
        d.object_indices[i] = static_cast<uint32_t>(read_field(reference + 4 + layout_.offset_size, 4));
    }
}

// Sorts the positions by collection address and cuts them into one group per distinct address
// (the null address 0 forms a group like any other).
void StringReader::group(StringDataset& d) {
    std::iota(d.sorted_order.begin(), d.sorted_order.end(), 0u);
    std::sort(d.sorted_order.begin(), d.sorted_order.end(),
              [&](uint32_t a, uint32_t b) { return d.addresses[a] < d.addresses[b]; });
    std::vector<uint64_t> sorted(d.n);
    auto gather = [&](uint64_t first, uint64_t end) {
        for (uint64_t i = first; i < end; ++i) sorted[i] = d.addresses[d.sorted_order[i]];
    };
    if (d.n >= large_dataset_strings)
        parallel(T_, [&](uint32_t t) { gather(split(d.n, t, T_), split(d.n, t + 1, T_)); });
    else
        gather(0, d.n);
    d.addresses = {};
    d.unique_addresses.push_back(sorted[0]);
    d.group_boundaries.push_back(0);
    for (uint64_t i = 1; i < d.n; ++i)
        if (sorted[i] != sorted[i - 1]) {
            d.unique_addresses.push_back(sorted[i]);
            d.group_boundaries.push_back(i);
        }
    d.group_boundaries.push_back(d.n);
    // The zeros matter: gather reads only length_size bytes into each size, so the upper bytes
    // must already be 0, and the null address keeps size 0.
    d.collection_sizes.assign(d.unique_addresses.size(), 0);
    d.collection_offsets.assign(d.unique_addresses.size(), 0);
}

// Records every heap object of collection c that fits inside it, then gives each string of
// the collection's group its object's place and length. Entries a walk records are cleared
// after its group, so a string whose object this collection lacks finds 0 (unrecorded) and
// never an earlier collection's entry.
void StringReader::walk_collection(uint32_t part, StringDataset& d, uint64_t c) {
    uint64_t* offsets_row = lookup_offsets_.data() + uint64_t(part) * lookup_stride_;
    uint64_t* lengths_row = lookup_lengths_.data() + uint64_t(part) * lookup_stride_;
    std::vector<uint32_t>& recorded = recorded_[part];
    const uint64_t header = layout_.header_size();
    const uint64_t start = d.collection_offsets[c], end = start + d.collection_sizes[c];
    const char* buffer = d.collections.data();
    // Anything smaller has no room for the collection's own header and one object header.
    if (d.collection_sizes[c] >= 2 * header) {
        uint64_t position = start + header;
        // The first test keeps the unsigned subtraction from wrapping: rounding up the last
        // object's size can carry position beyond end.
        while (position <= end && end - position >= header) {
            uint16_t index;
            std::memcpy(&index, buffer + position, 2);
            const uint64_t object_size = read_field(buffer + position + 8, layout_.length_size);
            // Index 0 ends the walk, and so does an object that claims more bytes than remain. The
            // second test also bounds object_size, so the rounding below cannot overflow.
            if (index == 0 || object_size > end - position - header) break;
            const uint64_t data = position + header;
            // Objects beyond the row are stepped over, not recorded; the row already covers the
            // highest index any string refers to, up to the 16-bit limit.
            if (index < lookup_stride_) {
                // One terminating NUL is dropped: a 4-byte object "abc" plus NUL has length 3.
                // Earlier NULs stay in the string.
                const bool trailing_nul = object_size > 0 && buffer[data + object_size - 1] == 0;
                // Data starts at least two headers into the buffer, so a recorded offset is never
                // 0 and 0 can mean unrecorded.
                offsets_row[index] = data;
                lengths_row[index] = object_size - (trailing_nul ? 1 : 0);
                recorded.push_back(index);
            }
            // Objects are padded to 8 bytes: a size of 5 advances by 8, a size of 8 also by 8.
            position = data + (object_size + 7) / 8 * 8;
        }
    }
    for (uint64_t i = d.group_boundaries[c]; i < d.group_boundaries[c + 1]; ++i) {
        const uint32_t s = d.sorted_order[i];
        const uint32_t index = d.object_indices[s];
        if (index >= lookup_stride_ || offsets_row[index] == 0) {
            // The walk only sets a flag, and gather raises the Python error once the reads are
            // over.
            missing_object_.store(true, std::memory_order_relaxed);
            continue;
        }
        // This slot holds the string's own length for now; gather later turns the lengths into
        // running offsets.
        d.offsets[s + 1] = static_cast<int64_t>(lengths_row[index]);
        d.string_offsets[s] = offsets_row[index];
    }
    for (uint32_t index : recorded) offsets_row[index] = lengths_row[index] = 0;
    recorded.clear();
}

PyObject* StringReader::gather(Reader& reader) {
    uint32_t max_object_index = 0;
    for (StringDataset& d : datasets_) {
        d.raw_references = {};
        for (uint32_t index : d.object_indices) max_object_index = std::max(max_object_index, index);
    }
    for (StringDataset& d : datasets_)
        if (d.n > 0) group(d);

    // Region 3: each collection's size field, straight into the low bytes of its size.
    std::vector<PartRanges> parts(T_);
    // The ranges point into collection_sizes, so every dataset must be grouped before this loop.
    // The size field lies 8 bytes into a collection; null addresses are skipped, which leaves
    // their strings empty.
    for (StringDataset& d : datasets_)
        for (uint32_t t = 0; t < T_; ++t)
            for (uint64_t c = split(d.unique_addresses.size(), t, T_); c < split(d.unique_addresses.size(), t + 1, T_);
                 ++c)
                if (d.unique_addresses[c] != 0)
                    parts[t].ranges.push_back({reinterpret_cast<char*>(&d.collection_sizes[c]), layout_.length_size,
                                               d.unique_addresses[c] + 8, 0});
    read_parts(reader, parts, [](uint32_t, const Range&) {});

    // Collection offsets and buffers; the offsets arrays now, the data arrays once the string
    // lengths are known.
    Ref offsets_list(check(PyList_New(0))), data_list(check(PyList_New(0)));
    for (StringDataset& d : datasets_) {
        uint64_t total = 0;
        for (std::size_t c = 0; c < d.collection_sizes.size(); ++c) {
            d.collection_offsets[c] = total;
            // Tested before adding, as the unsigned sum would wrap silently. Sizes {4096, 0, 512}
            // give offsets {0, 4096, 4096} and a total of 4608.
            if (d.collection_sizes[c] > UINT64_MAX - total) {
                PyErr_SetString(PyExc_OverflowError, "the heap collections' sizes add up to more than 2**64 bytes");
                throw python_error();
            }
            total += d.collection_sizes[c];
        }
        d.collections_total = total;
        if (total > static_cast<uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    }
    for (StringDataset& d : datasets_) {
        npy_intp length = static_cast<npy_intp>(d.n) + 1;
        // Must start zeroed: entry 0 is the first string's start, and strings with a null address
        // are never visited by a walk, so their length stays 0.
        d.offsets_array = Ref(check(PyArray_ZEROS(1, &length, NPY_INT64, 0)));
        check(PyList_Append(offsets_list.get(), d.offsets_array.get()));
        d.offsets = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(d.offsets_array.get())));
        d.string_offsets.assign(d.n, 0);
        d.collections.resize(d.collections_total);
    }
    // The sum is done in 64 bits so that index 4294967295 does not wrap to a stride of 0. A
    // highest index of 300 gives 301 entries per part.
    lookup_stride_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(max_object_index) + 1, max_lookup_stride));
    lookup_offsets_.assign(uint64_t(lookup_stride_) * T_, 0);
    lookup_lengths_.assign(uint64_t(lookup_stride_) * T_, 0);
    recorded_.assign(T_, {});

    // Region 4: every collection once, walked by the part that read it.
    for (PartRanges& part : parts) part = PartRanges{};
    for (uint32_t k = 0; k < datasets_.size(); ++k) {
        StringDataset& d = datasets_[k];
        for (uint32_t t = 0; t < T_; ++t)
            for (uint64_t c = split(d.unique_addresses.size(), t, T_); c < split(d.unique_addresses.size(), t + 1, T_);
                 ++c)
                if (d.collection_sizes[c] != 0)
                    parts[t].ranges.push_back({d.collections.data() + d.collection_offsets[c], d.collection_sizes[c],
                                               d.unique_addresses[c], (uint64_t(k) << 32) | c});
    }
    read_parts(reader, parts, [&](uint32_t t, const Range& range) {
        walk_collection(t, datasets_[range.tag >> 32], range.tag & UINT32_MAX);
    });
    if (missing_object_.load())
        raise_value_error("a variable-length string names a heap object that its collection does not hold");

    // Running offsets, then the data arrays (at least as long as the strings need) and region 5.
    for (StringDataset& d : datasets_) {
        // Lengths {0, 3, 0, 5} become {0, 3, 3, 8}. The loop starts at 1 because offsets[1] is
        // already the end of string 0.
        for (uint64_t i = 1; i < d.n; ++i) d.offsets[i + 1] += d.offsets[i];
        // Several strings may name the same object and each gets its own copy, so the strings can
        // need more than collections_total. The last offset, not the array's length, marks where
        // they end.
        npy_intp length = static_cast<npy_intp>(std::max<uint64_t>(d.collections_total, d.offsets[d.n]));
        d.data_array = Ref(check(PyArray_EMPTY(1, &length, NPY_UINT8, 0)));
        check(PyList_Append(data_list.get(), d.data_array.get()));
    }
    if (!datasets_.empty())
        parallel(T_, [&](uint32_t t) {
            for (StringDataset& d : datasets_) {
                char* out = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(d.data_array.get())));
                // The running offsets give each string its own output bytes, so parts can copy at
                // the same time.
                for (uint64_t j = split(d.n, t, T_); j < split(d.n, t + 1, T_); ++j)
                    if (d.offsets[j + 1] != d.offsets[j])
                        std::memcpy(out + d.offsets[j], d.collections.data() + d.string_offsets[j],
                                    static_cast<std::size_t>(d.offsets[j + 1] - d.offsets[j]));
            }
        });
    return check(PyTuple_Pack(2, offsets_list.get(), data_list.get()));
}

}  // namespace velto::wembly
