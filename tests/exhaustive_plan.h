// The least record-stream cost of a pair by exhaustive search: the writer's tests and its fuzz
// target hold the planner to it.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <tuple>
#include <vector>

#include "patch/druv_format.h"
#include "patch/druv_planner.h"

// The least record-stream cost (headers and data, no end opcode) of any sequence of records, in
// any order and overlapping or not, that turns `a` resized to |b| into `b`: Dijkstra over the set
// of changed bytes covered so far and the running offset.
inline std::uint64_t ExhaustiveCost(const std::vector<unsigned char>& a,
                                    const std::vector<unsigned char>& b,
                                    const druv::PlanLimits& limits) {
    const std::size_t n = b.size();
    std::vector<std::size_t> bit(n, 0);
    std::size_t changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char before = i < a.size() ? a[i] : 0;
        if (b[i] != before) bit[i] = std::size_t{1} << changed++;
    }
    const std::size_t full = (std::size_t{1} << changed) - 1;
    if (full == 0) return 0;
    const std::size_t offsets = n;  // the running offset is always a record position below n
    std::vector<std::uint64_t> dist((full + 1) * offsets, UINT64_MAX);
    using Item = std::tuple<std::uint64_t, std::size_t, std::size_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
    dist[0] = 0;
    queue.emplace(0, 0, 0);
    while (!queue.empty()) {
        const auto [cost, mask, offset] = queue.top();
        queue.pop();
        if (cost != dist[mask * offsets + offset]) continue;
        if (mask == full) return cost;
        for (std::size_t s = 0; s < n; ++s) {
            const bool delta = s >= offset && s - offset <= limits.MaxDelta;
            std::size_t covered = mask;
            for (std::size_t len = 1; len <= limits.MaxLength && s + len <= n; ++len) {
                covered |= bit[s + len - 1];
                const std::uint64_t next =
                    cost + len + (delta ? druv::kDeltaRecordHeader : druv::kPositionRecordHeader);
                std::uint64_t& d = dist[covered * offsets + s];
                if (next < d) {
                    d = next;
                    queue.emplace(next, covered, s);
                }
            }
        }
    }
    return UINT64_MAX;
}
