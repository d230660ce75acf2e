// `umap_optimize`: the UMAP layout by stochastic edge updates. The start is rescaled to [0, 10]
// per axis with a little noise; then in each epoch every edge is used with probability equal to
// its weight, pulling its ends together and pushing its head from negative samples.
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/checks.hpp"
#include "common/module.hpp"
#include "common/parallel.hpp"
#include "embed/functions.hpp"
#include "embed/support.hpp"

namespace velto::embed {
namespace {

// The embedding's x and y columns. On the parallel route threads move vertices that other
// threads' edges also touch; every coordinate is read and written as a relaxed atomic, so the
// updates are free of data races (each is whole; their interleaving is not fixed).
struct Coordinates {
    float* base;
    uint64_t step;
    float load(uint32_t v, int axis) const {
        return std::atomic_ref<float>(base[v * step + axis]).load(std::memory_order_relaxed);
    }
    void store(uint32_t v, float x, float y) const {
        std::atomic_ref<float>(base[v * step]).store(x, std::memory_order_relaxed);
        std::atomic_ref<float>(base[v * step + 1]).store(y, std::memory_order_relaxed);
    }
    void prefetch_read(uint32_t v) const { __builtin_prefetch(base + v * step, 0); }
    void prefetch_write(uint32_t v) const { __builtin_prefetch(base + v * step, 1); }
};

struct Curve {
    float a, b, gamma;
    uint32_t negative_sample_rate;
};

// Gradient steps are limited to [-4, 4] after the learning rate; NaN becomes -4.
inline float clip(float g) {
    if (!(g > -4.0f)) return -4.0f;
    return g >= 4.0f ? 4.0f : g;
}

// umap_update_edge, once the edge is known to be used: attraction between head j and tail k,
// the tail written, then the head pushed from each negative sample sample(s) and written last.
// Pre: j, k and every sample < num_vertices.    Cost: one double pow; per sample one float powf.
template <class Sample>
inline void move_edge(const Coordinates& xy, uint32_t j, uint32_t k, const Curve& curve, float alpha, Sample sample) {
    const float a = curve.a, b = curve.b;
    const float repulsion = ((curve.gamma + curve.gamma) * b) * alpha;
    float hx = xy.load(j, 0), hy = xy.load(j, 1);
    float tx = xy.load(k, 0), ty = xy.load(k, 1);
    const float dx = hx - tx, dy = hy - ty;
    const float d2 = dx * dx + dy * dy;
    if (d2 > 0.0f) {
        const float p = static_cast<float>(std::pow(static_cast<double>(d2), static_cast<double>(b - 1.0f)));
        const float c = ((-2.0f * a) * (b * (alpha * p))) / ((d2 * p) * a + 1.0f);
        const float gx = clip(c * dx), gy = clip(c * dy);
        hx += gx, hy += gy;
        tx -= gx, ty -= gy;
    }
    xy.store(k, tx, ty);
    for (uint32_t s = 0; s < curve.negative_sample_rate; ++s) {
        const uint32_t r = sample(s);
        if (r == j) continue;
        const float rx = hx - xy.load(r, 0), ry = hy - xy.load(r, 1);
        const float r2 = rx * rx + ry * ry;
        if (!(r2 > 0.0f)) continue;
        const float q = std::pow(r2, b);
        const float denominator = static_cast<float>(static_cast<double>(q * a + 1.0f) * (static_cast<double>(r2) + 0.001));
        const float c = repulsion / denominator;
        hx += clip(c * rx), hy += clip(c * ry);
    }
    xy.store(j, hx, hy);
}

// The random numbers of one edge: the uniform draw that decides its use and, when used, its
// negative samples. What an edge draws depends only on its weight and its state, never on the
// layout, so the draws can run a few edges ahead of the updates; the rows they name are then
// fetched while the earlier edges are computed (random rows that another core has just written
// cost a transfer between cores, which would otherwise stall every sample).
inline constexpr uint32_t max_drawn_samples = 16;
inline constexpr uint64_t edges_ahead = 8;
struct EdgeDraws {
    bool used;
    uint32_t samples[max_drawn_samples];
};

// Edges of one index range in index order; edge i draws from *state_of(i): the head's state on the
// serial route, the thread's on the parallel one. Every state sees its draws in edge order.
template <class I>
struct EdgeList {
    const I* head;
    const I* tail;
    const float* weights;
};

template <class I, class StateOf>
void update_edges(const Coordinates& xy, const EdgeList<I>& e, uint64_t begin, uint64_t end, StateOf state_of,
                  const Curve& curve, float alpha, uint32_t num_vertices) {
    const uint32_t rate = curve.negative_sample_rate;
    if (rate > max_drawn_samples) {  // too many samples to hold: drawn as they are used
        for (uint64_t i = begin; i < end; ++i) {
            uint64_t* state = state_of(i);
            if (!(e.weights[i] >= random_uniform(state))) continue;  // NaN weights are never used
            move_edge(xy, uint32_t(e.head[i]), uint32_t(e.tail[i]), curve, alpha,
                      [&](uint32_t) { return randint(num_vertices, state); });
        }
        return;
    }
    EdgeDraws ring[edges_ahead];
    auto draw = [&](uint64_t i) {
        EdgeDraws& d = ring[i % edges_ahead];
        uint64_t* state = state_of(i);
        d.used = e.weights[i] >= random_uniform(state);
        if (!d.used) return;
        for (uint32_t s = 0; s < rate; ++s) d.samples[s] = randint(num_vertices, state);
        xy.prefetch_write(uint32_t(e.head[i]));
        xy.prefetch_write(uint32_t(e.tail[i]));
        for (uint32_t s = 0; s < rate; ++s) xy.prefetch_read(d.samples[s]);
    };
    for (uint64_t i = begin; i < end && i < begin + edges_ahead; ++i) draw(i);
    for (uint64_t i = begin; i < end; ++i) {
        const EdgeDraws& d = ring[i % edges_ahead];
        if (d.used)
            move_edge(xy, uint32_t(e.head[i]), uint32_t(e.tail[i]), curve, alpha, [&](uint32_t s) { return d.samples[s]; });
        if (i + edges_ahead < end) draw(i + edges_ahead);
    }
}

// umap_rescale_embedding: scaled to the largest coordinate 10 with noise from each vertex's own
// state (two normal draws), then each axis mapped onto [0, 10]. An all-zero start keeps scale 1,
// so the noise alone spreads it.
void rescale(float* embedding, uint64_t step, uint32_t n, uint64_t* states) {
    float largest = 0.0f;
    for (uint64_t v = 0; v < n; ++v)
        for (int axis = 0; axis < 2; ++axis)
            if (std::fabs(embedding[v * step + axis]) > largest) largest = std::fabs(embedding[v * step + axis]);
    const float s = largest == 0.0f ? 1.0f : 10.0f / largest;
    for (uint64_t v = 0; v < n; ++v)
        for (int axis = 0; axis < 2; ++axis) {
            const float z = random_normal(&states[v]);
            float& x = embedding[v * step + axis];
            x = static_cast<float>(static_cast<double>(s * x) + static_cast<double>(z) * 1e-4);
        }
    for (int axis = 0; axis < 2; ++axis) {
        float low = embedding[axis], high = embedding[axis];
        for (uint64_t v = 1; v < n; ++v) {
            const float x = embedding[v * step + axis];
            if (x < low) low = x;
            if (x > high) high = x;
        }
        const float scale = high > low ? static_cast<float>(10.0 / static_cast<double>(high - low)) : 0.0f;
        for (uint64_t v = 0; v < n; ++v) embedding[v * step + axis] = (embedding[v * step + axis] - low) * scale;
    }
}

template <class I>
struct UmapOptimize {
    static PyObject* call(Call& call) {
        auto embedding = call.output<float, 2, Layout::c_contiguous>(0);
        auto head = call.input<I>(1);
        auto tail = call.input<I>(2);
        auto weights = call.input<float>(3);
        const auto num_iterations = call.scalar<uint32_t>(4);
        const Curve curve{call.scalar<float>(5), call.scalar<float>(6), call.scalar<float>(7), 0};
        const auto initial_alpha = call.scalar<float>(8);
        const auto negative_sample_rate = call.scalar<uint32_t>(9);
        const auto seed = call.scalar<uint32_t>(10);
        const auto num_threads = call.scalar<uint32_t>(11);
        const uint64_t n = embedding.rows(), edges = head.size();
        require::positive("the number of vertices", n);
        require::at_most("the number of vertices", n, UINT32_MAX, "the largest vertex number + 1");
        require::at_most("the number of edges", edges, UINT32_MAX, "the largest edge number + 1");
        require::columns_at_least("embedding", embedding, 2);
        require::at_least("tail", tail.size(), edges, "head");
        require::at_least("weights", weights.size(), edges, "head");
        const Curve rates{curve.a, curve.b, curve.gamma, negative_sample_rate};
        optimize(embedding, head.data(), tail.data(), weights.data(), uint32_t(edges), num_iterations, rates,
                 initial_alpha, seed, num_threads);
        Py_RETURN_NONE;
    }

    static void optimize(const View<float, 2>& embedding, const I* head, const I* tail, const float* weights,
                         uint32_t edges, uint32_t num_iterations, const Curve& curve, float initial_alpha,
                         uint32_t seed, uint32_t num_threads) {
        const uint32_t n = uint32_t(embedding.rows());
        const uint64_t step = uint64_t(embedding.cols());  // packed rows
        // Per-vertex states, seeded with (seed + v) mod 2^32; the parallel route then reseeds the
        // first T as per-thread states.
        std::vector<uint64_t> states(n);
        for (uint32_t v = 0; v < n; ++v) states[v] = srand(uint64_t(uint32_t(seed + v)));
        rescale(embedding.data(), step, n, states.data());
        const uint32_t T = thread_count(uint64_t(runtime_threads(num_threads)), n);
        const Coordinates xy{embedding.data(), step};
        const float epoch_modifier = 1.0f / static_cast<float>(num_iterations);
        const EdgeList<I> list{head, tail, weights};
        if (T > 1)
            for (uint32_t t = 0; t < T; ++t) states[t] = srand(uint64_t(uint32_t(seed + t)));
        for (uint32_t epoch = 0; epoch < num_iterations; ++epoch) {
            const float alpha = (1.0f - static_cast<float>(epoch) * epoch_modifier) * initial_alpha;
            if (T <= 1) {
                // The head vertex's own state draws for its edges.
                update_edges(xy, list, 0, edges, [&](uint64_t i) { return &states[uint32_t(head[i])]; }, curve,
                             alpha, n);
            } else if (edges > 0) {
                parallel(T, [&](uint32_t t) {
                    // The thread's state stays on its own stack for the epoch and is written back
                    // once: the states side by side would move their line between cores at every draw.
                    uint64_t state = states[t];
                    update_edges(xy, list, split_point(edges, t, T), split_point(edges, t + 1, T),
                                 [&](uint64_t) { return &state; }, curve, alpha, n);
                    states[t] = state;
                });
            }
            poll_interrupts();
        }
    }
};

}  // namespace

void add_umap_optimize(ModuleBuilder& m) {
    m.add_fused<UmapOptimize>("umap_optimize",
                              {"embedding", "head", "tail", "weights", "num_iterations", "a", "b", "gamma",
                               "initial_alpha", "negative_sample_rate", "seed", "num_threads"},
                              var<index_set>{1});
}

}  // namespace velto::embed
