#include "framework/delta_route.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>

#include "framework/ascii.hpp"
#include "framework/delta.hpp"
#include "framework/entry_names.hpp"
#include "framework/semver.hpp"

namespace zorvan::framework {

namespace {

struct Edge {
    std::size_t from = 0;
    std::size_t to = 0;
    const Asset* delta = nullptr;
    const Asset* result = nullptr;
};

// Usable at all: a size to count and a name the packages folder can hold.
bool usable(const Asset& asset, const Asset& target) {
    return asset.package_id == target.package_id && asset.size > 0 && is_plain_file_name(asset.file_name);
}

}  // namespace

std::optional<std::uint64_t> route_bytes(const std::vector<DeltaStep>& route) {
    std::uint64_t total = 0;
    for (const DeltaStep& step : route) {
        if (step.delta.size > UINT64_MAX - total) return std::nullopt;
        total += step.delta.size;
    }
    return total;
}

std::vector<DeltaStep> plan_delta_route(const Feed& feed, const Asset& target, std::string_view installed) {
    if (target.size == 0 || installed == target.version) return {};
    std::map<std::string, std::size_t, std::less<>> nodes;
    auto node = [&nodes](std::string_view version) {
        return nodes.try_emplace(std::string(version), nodes.size()).first->second;
    };
    const std::size_t start = node(installed);
    const std::size_t end = node(target.version);

    // The package a step to `version` must rebuild: the target, else that release's first full asset.
    auto result_for = [&](const std::string& version) -> const Asset* {
        if (version == target.version) return &target;
        for (const Asset& asset : feed)
            if (equals_ignoring_ascii_case(asset.type, "full") && asset.version == version &&
                usable(asset, target))
                return &asset;
        return nullptr;
    };
    std::vector<Edge> edges;
    for (const Asset& asset : feed) {
        if (!equals_ignoring_ascii_case(asset.type, "delta") || !usable(asset, target) ||
            !parse_semver(asset.version))
            continue;
        auto base = delta_base_version(asset.file_name);
        // Nothing leads back to the start or on from the target: such steps only lengthen a route.
        if (!base || *base == asset.version || asset.version == installed || *base == target.version)
            continue;
        const Asset* result = result_for(asset.version);
        if (!result) continue;
        edges.push_back(Edge{node(*base), node(asset.version), &asset, result});
    }

    // cost[k][n]: the fewest bytes that reach release n in exactly k steps, by way of edge via[k][n].
    std::vector<std::vector<std::optional<std::uint64_t>>> cost(
        MAX_DELTA_STEPS + 1, std::vector<std::optional<std::uint64_t>>(nodes.size()));
    std::vector<std::vector<std::size_t>> via(MAX_DELTA_STEPS + 1, std::vector<std::size_t>(nodes.size()));
    cost[0][start] = 0;
    std::optional<std::size_t> best_steps;
    for (std::size_t k = 1; k <= MAX_DELTA_STEPS; ++k) {
        for (std::size_t e = 0; e < edges.size(); ++e) {
            const Edge& edge = edges[e];
            const auto& before = cost[k - 1][edge.from];
            if (!before || edge.delta->size > UINT64_MAX - *before) continue;
            const std::uint64_t total = *before + edge.delta->size;
            if (!cost[k][edge.to] || total < *cost[k][edge.to]) {
                cost[k][edge.to] = total;
                via[k][edge.to] = e;
            }
        }
        if (cost[k][end] && (!best_steps || *cost[k][end] < *cost[*best_steps][end])) best_steps = k;
    }
    // Equal to the package is not cheaper: the full download needs no rebuild.
    if (!best_steps || *cost[*best_steps][end] >= target.size) return {};

    std::vector<DeltaStep> route(*best_steps);
    std::set<std::size_t> seen{end};
    std::size_t at = end;
    for (std::size_t k = *best_steps; k > 0; --k) {
        const Edge& edge = edges[via[k][at]];
        route[k - 1] = DeltaStep{*edge.delta, *edge.result};
        at = edge.from;
        // Sizes are never zero, so the cheapest route never visits a release twice; kept as a check.
        if (!seen.insert(at).second) return {};
    }
    if (at != start) return {};
    return route;
}

}  // namespace zorvan::framework
