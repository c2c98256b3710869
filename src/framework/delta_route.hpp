#pragma once
// Choosing how to reach a release by deltas: a direct delta, a chain of deltas through earlier
// releases, or none (the full package is cheaper). Pure: reads the feed only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "framework/source.hpp"

namespace zorvan::framework {

// One delta of a route and the signed full package its rebuild must produce: the next step's base
// is that package's content, and the last step's result is the update's target.
struct DeltaStep {
    Asset delta;
    Asset result;
};

// A longer chain costs a rebuild and an unpacked tree per step; eight cover two months of weekly
// releases, and a player further behind is better served by the full package.
inline constexpr std::size_t MAX_DELTA_STEPS = 8;

// The route from `installed` to `target` with the fewest delta bytes, of at most MAX_DELTA_STEPS
// steps, whose bytes together are fewer than the full package's; empty when there is none. A delta
// is a step from the base its FileName names to its Version, of `target`'s PackageId; a step to a
// release other than `target` is usable only when the feed holds that release's full asset, which
// bounds its rebuild. Of equal costs the route with fewer steps, then the deltas listed first.
std::vector<DeltaStep> plan_delta_route(const Feed& feed, const Asset& target, std::string_view installed);

// The bytes of all deltas of `route`; nullopt when they do not fit in 64 bits.
std::optional<std::uint64_t> route_bytes(const std::vector<DeltaStep>& route);

}  // namespace zorvan::framework
