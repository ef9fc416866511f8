#pragma once
// Deleting a customer with everything it ran: the nodes that go with it
// (its own, and every node on its servers or behind its SK5s) have their
// counters read and their services stopped first, as a node deletion does,
// so that a former customer keeps no working proxy the panel no longer
// knows. Best effort: a server that cannot be reached blocks nothing.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "core/async.hpp"
#include "operations/relay_access.hpp"
#include "operations/traffic_control.hpp"
#include "storage/database.hpp"

namespace velmora::operations {

// Stops the nodes (servers side by side, at most `parallelism` at once),
// then deletes the customer's rows. Gives the nodes whose service could not
// be stopped, in node order; each is an event on its node and a console line.
awaitable<std::vector<FleetFailure>> delete_customer_and_stop_nodes(Database& db, RelayAccess& relay,
                                                                    std::ostream& console, std::int64_t customer_id,
                                                                    std::size_t parallelism);

}  // namespace velmora::operations
