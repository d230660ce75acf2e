// harmony: the parallel form. Every sum over cells is formed per chunk of `chunk_size` cells
// and added in chunk order afterwards, so the result is the same for every thread count; the
// chunk-wise regions run min(chunks, num_threads) threads, each with its own scratch slab.
#include <algorithm>
#include <atomic>
#include <deque>
#include <numeric>

#include "common/cache_line.hpp"
#include "common/dynamic.hpp"
#include "common/team_barrier.hpp"
#include "harmonize/functions.hpp"
#include "harmonize/loop.hpp"
#include "harmonize/products.hpp"
#include "harmonize/state.hpp"
#include "plimso/single_threaded_blas.hpp"

namespace velto::harmonize {
namespace {

// The chunks of one wave of the correction's sums: about a sixteenth of them, so that the waves'
// barriers stay few, in whole rounds of one chunk per thread (a round left part-empty would keep
// the team waiting for a chunk's time), from one to eight rounds; and at most 32 MiB of slabs in
// each of the two sets, whatever the batches and clusters.
inline uint64_t correction_wave(uint64_t num_chunks, uint32_t team, uint64_t slab_length) {
    constexpr uint64_t max_set_bytes = uint64_t(32) << 20;
    const uint64_t rounds = std::clamp<uint64_t>(((num_chunks + 15) / 16 + team - 1) / team, 1, 8);
    const uint64_t fits = std::max<uint64_t>(1, max_set_bytes / (sizeof(float) * slab_length));
    return fits >= team ? std::min(rounds, fits / team) * team : fits;
}

class ParallelHarmony : public HarmonyState {
 public:
    static constexpr bool polls_after_blocks = false;
    // Chunks whose objective sums run side by side.
    static constexpr uint64_t evaluation_group = 4;

    explicit ParallelHarmony(const HarmonyArguments& a)
        : HarmonyState(a), T1_(thread_count(a.num_threads, a.num_chunks)), K_stride_(padded_stride<float>(K_)),
          BK_stride_(padded_stride<float>(elements({B_, K_}))), R_sums_(elements({a.num_chunks, K_stride_})),
          delta_O_(elements({std::max(a.num_chunks, 2 * a.max_chunks_per_block), BK_stride_})),
          delta_E_(elements({2, a.max_chunks_per_block, BK_stride_})), ratio_(elements({T1_, BK_stride_})),
          E_O_(elements({T1_, 2, BK_stride_})), removed_O_(elements({T1_, BK_stride_})), bases_(elements({T1_, K_stride_})), next_chunk_(a.num_blocks), bramtel_errors_(a.num_chunks), entropy_terms_(a.num_chunks), Y_chunk_(elements({a.num_chunks, K_, P_})),
          Z_chunk_(elements({T1_, a.chunk_rows, P_})), distances_(elements({T1_, evaluation_group, a.chunk_rows, K_})),
          slab_length_(padded_stride<float>(elements({B_, K_, sums_step_}))),
          wave_size_(correction_wave(a.num_chunks, T1_, slab_length_)), fits_(T1_, ClusterFit(B_, P_)),
          chunk_sums_(elements({2, wave_size_, slab_length_})), totals_(elements({B_, K_, sums_step_})),
          by_batch_(a.num_cells), Y_t_(elements({P_, K_})) {}

    // Batch statistics, the initial assignments, E and O from them, and the initial objective.
    // Y is left normalised.
    float initialise() {
        count_batches(a_.num_threads);
        transpose_into(Y_, Y_t_.data());
        chunks(a_.num_chunks, OnError::finish_shares, [&](uint64_t c, uint32_t t) { initial_chunk(c, t); });
        for (uint64_t k = 0; k < K_; ++k) {
            float total = 0.0f;
            for (uint64_t c = 0; c < a_.num_chunks; ++c) total += R_sums_[c * K_stride_ + k];
            for (uint64_t b = 0; b < B_; ++b) E_[b * K_ + k] = total * Pr_b_[b];
        }
        std::fill(O_.begin(), O_.end(), 0.0f);
        for (uint64_t c = 0; c < a_.num_chunks; ++c)
            for (uint64_t i = 0; i < B_ * K_; ++i) O_[i] += delta_O_[c * BK_stride_ + i];
        const float objective = objective_from_sums().objective;
        normalize_rows_inplace_parallel(Y_, a_.num_threads);
        transpose_into(Y_, Y_t_.data());
        return objective;
    }

    // Y = the normalised R-weighted sums of Z: per-chunk products (unless the correction
    // before formed them), then chunk order per cluster.
    void centroids() {
        if (!products_formed_) {
            chunks(a_.num_chunks, OnError::stop_all, [&](uint64_t c, uint32_t) {
                if (stopping()) return;
                const Span s = chunk(c);
                chunk_product(c, Z_.slice(s.first, s.rows));
            });
        }
        products_formed_ = false;
        chunks(K_, OnError::finish_shares, [&](uint64_t k, uint32_t) {
            float* y = Y_.row(k);
            std::fill(y, y + P_, 0.0f);
            // The chunks' rows of cluster k lie a whole product apart, a stride the hardware
            // does not follow: each is asked for a few chunks ahead.
            constexpr uint64_t lead = 8;
            for (uint64_t c = 0; c < a_.num_chunks; ++c) {
                if (c + lead < a_.num_chunks) prefetch(&Y_chunk_[((c + lead) * K_ + k) * P_], P_ * sizeof(float));
                const float* part = &Y_chunk_[(c * K_ + k) * P_];
                for (uint64_t d = 0; d < P_; ++d) y[d] += part[d];
            }
            normalize_row(y, y, P_);
        });
        transpose_into(Y_, Y_t_.data());
    }

    // The cells in shuffled order, block by block. Each chunk of a block forms its diversity
    // factors from E and O as they stood at the block's start without its own cells; the
    // changes of all chunks enter E and O together before the next block.
    //
    // All blocks run in one region. Every thread keeps its own copy of E and O and adds the
    // block's slabs to it in chunk order after the block's barrier, so all copies hold the same
    // bits and one barrier per block suffices: the slabs alternate between two sets, and a
    // block's set is written again only after the next barrier, when every thread has read it.
    // A chunk that fails ends the region at its block's barrier.
    void assign() {
        if (batch_shuffled_.empty()) shuffle_batches();
        for (auto& slot : next_chunk_) slot.value.store(0, std::memory_order_relaxed);
        run_barrier_team(T1_, [&](BarrierTeam& team) {
            const uint32_t t = team.thread;
            float* E = &E_O_[t * 2 * BK_stride_];
            float* O = E + BK_stride_;
            std::copy(E_.begin(), E_.end(), E);
            std::copy(O_.begin(), O_.end(), O);
            // A thread claims its next chunk as it starts one, and asks for that chunk's rows
            // while it computes this one's. After its last chunk of a block it claims its first
            // of the next, whose rows then arrive while it finishes; that chunk's first part,
            // which needs nothing of this block's, runs once the thread has arrived at the
            // barrier, while the others finish.
            uint64_t j = claim(0);
            bool prepared = false;  // chunk j has had its first part
            for (uint64_t block = 0; block < a_.num_blocks; ++block) {
                const uint64_t block_chunks = (block_cells(block) + a_.chunk_size - 1) / a_.chunk_size;
                const uint64_t set = (block % 2) * a_.max_chunks_per_block;
                for (bool last = false; !last; prepared = false) {
                    const Span current = block_chunk(block, j);
                    uint64_t following = claim(block), next_block = block;
                    if (following >= block_chunks && block + 1 < a_.num_blocks) following = claim(next_block = block + 1);
                    const Span next = block_chunk(next_block, following);
                    last = next_block != block || current.rows == 0;
                    if (current.rows != 0) {
                        team.attempt([&] {
                            if (!prepared) prepare_chunk(current, t);
                            finish_chunk(current, next, t, set + j, E, O);
                        });
                    }
                    j = following;
                }
                const uint32_t ticket = team.arrive();
                const Span first_next = block_chunk(block + 1, j);
                if (first_next.rows != 0 && !team.failed()) {
                    // A failure here, after the thread has arrived, would reach the others
                    // too late: the part is then left to run again in its place in the block.
                    try {
                        prepare_chunk(first_next, t);
                        prepared = true;
                    } catch (...) {
                    }
                }
                if (team.meet(ticket)) return;
                for (uint64_t c = 0; c < block_chunks; ++c) {
                    const float* dE = &delta_E_[(set + c) * BK_stride_];
                    const float* dO = &delta_O_[(set + c) * BK_stride_];
                    for (uint64_t i = 0; i < B_ * K_; ++i) E[i] += dE[i];
                    for (uint64_t i = 0; i < B_ * K_; ++i) O[i] += dO[i];
                }
            }
            if (t == 0) {
                std::copy(E, E + B_ * K_, E_.begin());
                std::copy(O, O + B_ * K_, O_.begin());
            }
        });
    }

    // The objective's sums per chunk, evaluation_group chunks to a task, their sums side by side.
    Objective evaluate() {
        const uint64_t tasks = (a_.num_chunks + evaluation_group - 1) / evaluation_group;
        chunks(tasks, OnError::finish_shares, [&](uint64_t task, uint32_t t) {
            const uint64_t first_chunk = task * evaluation_group;
            const uint64_t count = std::min(evaluation_group, a_.num_chunks - first_chunk);
            uint64_t first[evaluation_group];
            Rows d[evaluation_group];
            for (uint64_t j = 0; j < count; ++j) {
                const Span s = chunk(first_chunk + j);
                first[j] = s.first;
                d[j] = distances(t, j, s.rows);
                centroid_dots(Z_.slice(s.first, s.rows), 1.0f, d[j]);
                bramtel_errors_[first_chunk + j] = entropy_terms_[first_chunk + j] = 0.0f;
            }
            objective_sums<evaluation_group>(first, d, count, &bramtel_errors_[first_chunk], &entropy_terms_[first_chunk]);
        });
        return objective_from_sums();
    }

    // Per cluster, the ridge fit of the batch offsets on PCs weighted by R, its right-hand side
    // summed per chunk and then in chunk order; then Z = PCs minus the weighted offsets.
    // `another`: another iteration follows.
    //
    // One region sums the chunks in waves of up to wave_size_: the wave's chunks into slabs of
    // their own, each for all clusters, then after the wave's barrier the slabs in chunk order
    // into the clusters' totals, a few clusters an item. Both hand their items out as threads
    // come free, so every row is read once and a thread that the machine holds up delays a
    // wave by one item. The slabs alternate between two sets, as the assignment's do, so one
    // barrier per wave suffices. A chunk's cells go batch by batch (by_batch), so a batch's sums
    // stay in the first-level cache while its cells go by, and every element still sums its
    // cells in storage order. A failure ends the region at the next barrier and the call with it.
    void correct(bool another) {
        const auto by_batch = [&](uint64_t p) { return by_batch_[p]; };
        const uint64_t batch_step = K_ * sums_step_, waves = (a_.num_chunks + wave_size_ - 1) / wave_size_;
        const uint64_t clusters_per_fold = std::max<uint64_t>(1, K_ / (4 * uint64_t(T1_)));
        std::deque<ChunkQueue> sums, folds;
        for (uint64_t wave = 0; wave < waves; ++wave) {
            sums.emplace_back(std::min(wave_size_, a_.num_chunks - wave * wave_size_), 1);
            folds.emplace_back(K_, clusters_per_fold);
        }
        ChunkQueue fitted(K_, 1);
        std::fill(totals_.begin(), totals_.end(), 0.0f);
        run_barrier_team(T1_, [&](BarrierTeam& team) {
            for (uint64_t wave = 0, first, end; wave < waves; ++wave) {
                const uint64_t first_chunk = wave * wave_size_;
                const uint64_t wave_chunks = std::min(wave_size_, a_.num_chunks - first_chunk);
                float* slabs = &chunk_sums_[(wave % 2) * wave_size_ * slab_length_];
                team.attempt([&] {
                    while (sums[wave].take(first, end)) {
                        const Span s = chunk(first_chunk + first);
                        float* chunk_sums = slabs + first * slab_length_;
                        std::fill(chunk_sums, chunk_sums + B_ * batch_step, 0.0f);
                        add_weighted_components(s.first, s.first + s.rows, by_batch, chunk_sums);
                    }
                });
                if (team.meet()) return;
                // A fold's piece of each slab, for each batch, in chunk order; the next piece,
                // in another thread's cache, is asked for while this one is added.
                team.attempt([&] {
                    while (folds[wave].take(first, end))
                        for (uint64_t piece = 0; piece < wave_chunks * B_; ++piece) {
                            const auto at = [&](uint64_t q) {
                                return slabs + q / B_ * slab_length_ + q % B_ * batch_step + first * sums_step_;
                            };
                            if (piece + 1 < wave_chunks * B_)
                                prefetch(at(piece + 1), (end - first) * sums_step_ * sizeof(float));
                            const float* chunk_sums = at(piece);
                            float* totals = &totals_[piece % B_ * batch_step + first * sums_step_];
                            for (uint64_t e = 0; e < (end - first) * sums_step_; ++e) totals[e] += chunk_sums[e];
                        }
                });
            }
            if (team.meet()) return;
            ClusterFit& fit = fits_[team.thread];
            team.attempt([&] {
                for (uint64_t k, end; fitted.take(k, end);) {
                    fit.ridge.reset();
                    fit_cluster(k, fit, &totals_[k * sums_step_], batch_step);
                }
            });
        });
        // With another iteration to follow, each chunk's corrected rows, normalised as that
        // iteration will normalise them, give its first centroids' product while they are in
        // cache. Z itself stays unnormalised until then.
        chunks(a_.num_chunks, OnError::finish_shares, [&](uint64_t c, uint32_t t) {
            const Span s = chunk(c);
            correct_rows(s.first, s.first + s.rows, by_batch);
            if (!another) return;
            const Rows z(&Z_chunk_[t * a_.chunk_rows * P_], s.rows, P_);
            for (uint64_t i = 0; i < s.rows; ++i) normalize_row(Z_.row(s.first + i), z.row(i), P_);
            chunk_product(c, z);
        });
        products_formed_ = another;
    }

    void normalize_Z() { normalize_rows_inplace_parallel(Z_, a_.num_threads); }

 private:
    struct Span {
        uint64_t first, rows;
    };
    Span chunk(uint64_t c) const {
        const uint64_t first = c * a_.chunk_size;
        return {first, std::min(a_.num_cells, first + a_.chunk_size) - first};
    }
    // d = alpha z Y^T, the dot products of rows z with the centroids.
    void centroid_dots(const Rows& z, float alpha, const Rows& d) const { dots_with(z, Y_, Y_t_.data(), alpha, d); }
    // Chunk c's product R_c^T z, z its rows of Z (as the centroids see them).
    void chunk_product(uint64_t c, const Rows& z) {
        const Span s = chunk(c);
        assignment_product(R_.slice(s.first, s.rows), z, Rows(&Y_chunk_[c * K_ * P_], K_, P_));
    }

    // Thread t's product buffer `slot` (of evaluation_group; the other steps use slot 0).
    Rows distances(uint32_t t, uint64_t slot, uint64_t rows) {
        return Rows(&distances_[(t * evaluation_group + slot) * a_.chunk_rows * K_], rows, K_);
    }

    // body(chunk, part) for chunks [0, count) over T1 parts, each part taking the next chunk
    // when it is free. A chunk writes only its own slabs and part t's scratch, so the result
    // does not depend on which part takes it; a thread that the machine's other load holds up
    // then delays the region by one chunk, not by a fixed share.
    template <class Body>
    void chunks(uint64_t count, OnError mode, Body body) {
        ChunkQueue queue(count, 1);
        parallel(T1_, [&](uint32_t t) {
            for (uint64_t c, end; queue.take(c, end);) body(c, t);
        }, mode);
    }
    // body(first, end) over [0, count) in a static split over min(num_threads, count) parts.
    template <class Body>
    void items(uint64_t count, Body body) {
        const uint32_t T = thread_count(a_.num_threads, count);
        if (T == 0) return;
        parallel(T, [&](uint32_t t) { body(split_point(count, t, T), split_point(count, t + 1, T)); });
    }

    // The weighted terms from the per-chunk sums in chunk order, added as (error + entropy) +
    // diversity.
    Objective objective_from_sums() {
        float kmeans = 0.0f, entropies = 0.0f;
        for (uint64_t c = 0; c < a_.num_chunks; ++c) kmeans += bramtel_errors_[c];
        for (uint64_t c = 0; c < a_.num_chunks; ++c) entropies += entropy_terms_[c];
        Objective o{};
        o.bramtel_error = 2.0f * kmeans;
        o.entropy_term = a_.sigma * entropies;
        o.diversity_penalty = a_.sigma * diversities();
        o.objective = (o.bramtel_error + o.entropy_term) + o.diversity_penalty;
        return o;
    }

    // The batch of each position of cell_order, read by every round's assignment.
    void shuffle_batches() {
        batch_shuffled_.resize(a_.num_cells);
        items(a_.num_cells, [&](uint64_t first, uint64_t end) {
            for (uint64_t p = first; p < end; ++p) batch_shuffled_[p] = a_.batch_labels[cell_order[p]];
        });
    }

    void initial_chunk(uint64_t c, uint32_t t) {
        const Span s = chunk(c);
        uint32_t* cells = &by_batch_[s.first];
        std::iota(cells, cells + s.rows, uint32_t(s.first));
        std::stable_sort(cells, cells + s.rows,
                         [&](uint32_t x, uint32_t y) { return a_.batch_labels[x] < a_.batch_labels[y]; });
        const Rows d = distances(t, 0, s.rows);
        centroid_dots(Z_.slice(s.first, s.rows), 1.0f, d);
        float* sums = &R_sums_[c * K_stride_];
        float* dO = &delta_O_[c * BK_stride_];
        std::fill(sums, sums + K_, 0.0f);
        std::fill(dO, dO + B_ * K_, 0.0f);
        float kmeans = 0.0f, entropies = 0.0f;
        std::vector<float> scratch(K_);
        for (uint64_t i = 0; i < s.rows; ++i) {
            float* o = dO + uint64_t(a_.batch_labels[s.first + i]) * K_;
            assign_initially(s.first + i, d.row(i), scratch.data(), kmeans, entropies, [&](uint64_t k, float r) {
                sums[k] += r;
                o[k] += r;
            });
        }
        bramtel_errors_[c] = kmeans;
        entropy_terms_[c] = entropies;
    }

    // The cells of block `block`, and chunk j of it: positions [first, first + rows) of
    // cell_order (no rows past its last chunk, or past the last block).
    uint64_t block_cells(uint64_t block) const {
        const uint64_t first = block * a_.block_size;
        return first < a_.num_cells ? std::min(a_.num_cells, first + a_.block_size) - first : 0;
    }
    Span block_chunk(uint64_t block, uint64_t j) const {
        const uint64_t cells = block_cells(block), start = std::min(j * a_.chunk_size, cells);
        return {block * a_.block_size + start, std::min(cells, start + a_.chunk_size) - start};
    }
    // The next chunk of `block` to hand out.
    uint64_t claim(uint64_t block) { return next_chunk_[block].value.fetch_add(1, std::memory_order_relaxed); }

    // Asks for the rows of R and Z of the cells at positions [span.first + from, span.first +
    // to) of cell_order (those of the span), into the first-level cache; or, with `outer`, Z's
    // into the second level only and R's with write intent, as the new assignments will be
    // stored over them.
    template <bool outer>
    void prefetch_rows(const Span& span, uint64_t from, uint64_t to) const {
        for (uint64_t i = from; i < std::min(to, span.rows); ++i) {
            const uint64_t cell = cell_order[span.first + i];
            if constexpr (outer) prefetch_for_writing(R_.row(cell), K_ * sizeof(float));
            else prefetch(R_.row(cell), K_ * sizeof(float));
            prefetch<outer>(Z_.row(cell), P_ * sizeof(float));
        }
    }

    // The chunk of cells at positions `current` of cell_order, on thread t, against its block's
    // starting E and O, in two parts. The first needs nothing of E and O: it removes the cells'
    // current assignments (their sums into thread t's R_sums and removed_O) and forms their dot
    // products with the centroids (into thread t's distances). The second forms the diversity
    // factors and the new assignments; the chunk's changes go to slabs `slab` of delta_E and
    // delta_O. Meanwhile it asks for the rows of the cells at positions `next` (the thread's next
    // chunk) into the second-level cache, so that the next first part finds them there rather
    // than wait on memory.
    void prepare_chunk(const Span& current, uint32_t t) {
        const uint32_t* order = &cell_order[current.first];
        const uint32_t* batches = &batch_shuffled_[current.first];
        float* sums = &R_sums_[t * K_stride_];
        float* removed = &removed_O_[t * BK_stride_];
        const Rows z(&Z_chunk_[t * a_.chunk_rows * P_], current.rows, P_);
        std::fill(sums, sums + K_, 0.0f);
        std::fill(removed, removed + B_ * K_, 0.0f);
        constexpr uint64_t lead = 8;
        for (uint64_t i = 0; i < current.rows; ++i) {
            prefetch_rows<false>(current, i + lead, i + lead + 1);
            const float* r = R_.row(order[i]);
            float* o = removed + uint64_t(batches[i]) * K_;
            std::copy(Z_.row(order[i]), Z_.row(order[i]) + P_, z.row(i));
            for (uint64_t k = 0; k < K_; ++k) sums[k] += r[k], o[k] -= r[k];
        }
        centroid_dots(z, a_.two_over_sigma, distances(t, 0, current.rows));
    }

    void finish_chunk(const Span& current, const Span& next, uint32_t t, uint64_t slab, const float* E_start,
                      const float* O_start) {
        const uint64_t rows = current.rows;
        const uint32_t* order = &cell_order[current.first];
        const uint32_t* batches = &batch_shuffled_[current.first];
        float* sums = &R_sums_[t * K_stride_];
        float* dO = &delta_O_[slab * BK_stride_];
        float* dE = &delta_E_[slab * BK_stride_];
        float* ratio = &ratio_[t * BK_stride_];
        std::copy_n(&removed_O_[t * BK_stride_], B_ * K_, dO);
        // exp(-2 / sigma) ((E - removed + 1) / (O - removed + E - removed + 1))^theta_b, the
        // additions of 1 and the division in double precision.
        double* bases = &bases_[t * K_stride_];
        for (uint64_t b = 0; b < B_; ++b) {
            for (uint64_t k = 0; k < K_; ++k) {
                const uint64_t bk = b * K_ + k;
                const float removed = Pr_b_[b] * sums[k];
                const float E_minus = E_start[bk] - removed, O_minus = dO[bk] + O_start[bk];
                bases[k] = (double(E_minus) + 1.0) / (double(O_minus + E_minus) + 1.0);
                dE[bk] = -removed;
            }
            diversity_factors(bases, theta_batch_[b], a_.exp_neg_two_over_sigma, ratio + b * K_, K_);
        }
        const Rows d = distances(t, 0, rows);
        // Four cells at a time, so that their normalising totals run side by side.
        constexpr uint64_t group = 4;
        std::fill(sums, sums + K_, 0.0f);
        for (uint64_t i = 0; i < rows; i += group) {
            const uint64_t count = std::min(group, rows - i);
            float* r[group];
            const float *dot[group], *factor[group];
            float* o[group];
            for (uint64_t j = 0; j < count; ++j) {
                const uint64_t b = batches[i + j];
                r[j] = R_.row(order[i + j]), dot[j] = d.row(i + j), factor[j] = ratio + b * K_, o[j] = dO + b * K_;
            }
            assign_rows<group>(r, count, K_,
                               [&](uint64_t j, float* row) {
                                   // One row of the following chunk per row formed: a burst of
                                   // requests would fill the buffers for lines in flight and stall.
                                   prefetch_rows<true>(next, i + j, i + j + 1);
                                   reassignment_weights(dot[j], factor[j], row, K_);
                               },
                               [&](uint64_t j, uint64_t k, float value) { sums[k] += value, o[j][k] += value; });
        }
        for (uint64_t b = 0; b < B_; ++b)
            for (uint64_t k = 0; k < K_; ++k) dE[b * K_ + k] += Pr_b_[b] * sums[k];
    }

    const uint32_t T1_;
    // Slabs written by different threads at once start on cache lines of their own. R_sums and
    // ratio of the assignment belong to the thread working on a chunk; delta_E and delta_O
    // take two sets of max_chunks_per_block slabs, for alternate blocks.
    const uint64_t K_stride_, BK_stride_;
    cache_line_vector<float> R_sums_, delta_O_, delta_E_, ratio_;
    cache_line_vector<float> E_O_;  // per thread: its copy of E, then of O
    cache_line_vector<float> removed_O_;  // per thread: its chunk's removed assignments per batch
    cache_line_vector<double> bases_;  // per thread: one batch's bases of the diversity factors
    std::vector<CacheLineSlot<std::atomic<uint64_t>>> next_chunk_;  // per block: the next chunk to hand out
    std::vector<float> bramtel_errors_, entropy_terms_;
    cache_line_vector<float> Y_chunk_, Z_chunk_, distances_;
    bool products_formed_ = false;  // Y_chunk_ holds the next centroids' products
    // Correction: in two sets, the slabs of one wave's chunks, each [batches, clusters,
    // sums_step_] floats; the totals in the same layout; a solver per thread.
    const uint64_t slab_length_, wave_size_;
    std::vector<ClusterFit> fits_;
    cache_line_vector<float> chunk_sums_;
    std::vector<float> totals_;
    // Per chunk, its cells grouped by batch, in storage order within a batch.
    std::vector<uint32_t> by_batch_;
    // Y^T, formed from the caller's Y and whenever Y is formed, for the products of rows with
    // the centroids.
    std::vector<float> Y_t_;
    // The batch of each position of cell_order: the labels read in that order, at random, would
    // stall every cell of every round's assignment.
    std::vector<uint32_t> batch_shuffled_;
};

PyObject* harmony(Call& call) {
    const HarmonyArguments arguments(call, true);
    // Each thread of a region runs its own small products: OpenBLAS's pool would only fight them,
    // and its sums would change with its thread count.
    SingleThreadedBlas pin;
    ParallelHarmony form(arguments);
    {
        WithoutLock unlocked;
        run_harmony(form, arguments);
    }
    Py_RETURN_NONE;
}

}  // namespace

void add_harmony(ModuleBuilder& m) { m.add("harmony", {VELTO_HARMONY_PARAMETERS, "num_threads"}, harmony); }

}  // namespace velto::harmonize
