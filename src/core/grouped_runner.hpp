#pragma once
// Work over many items on the event loop.
//
// run_side_by_side: coroutines started together, awaited together.
// run_per_key: items grouped by a key (a relay server), one group's work at
// a time per key, at most `parallelism` groups at once, groups started in
// the order their keys first appear.
//
// Callers keep results in the items' order, whatever order the work
// finished in, so an answer built from them reads exactly as a sequential
// run's would.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/async.hpp"

namespace velmora {

// Runs every task at once on the caller's executor and returns when all
// have ended; the first exception a task threw is re-thrown then. The tasks
// must outlive the call.
awaitable<void> run_side_by_side(const std::vector<std::function<awaitable<void>()>>& tasks);

// Calls `group(key, indexes)` once per distinct key of `keys`, with the
// indexes of that key's items in item order; at most `parallelism` groups
// run at once. Returns when all have ended; the first exception a group
// threw is re-thrown then (groups not started yet are skipped).
//
// Defined out of line, in one translation unit: g++ 12 at -O3 may drop the
// frame of an inline coroutine that other units still refer to.
awaitable<void> run_per_key(
    const std::vector<std::int64_t>& keys,
    std::function<awaitable<void>(std::int64_t key, const std::vector<std::size_t>& indexes)> group,
    std::size_t parallelism);

}  // namespace velmora
