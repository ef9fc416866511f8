// Resources whose routes are not served yet: their paths answer 404.
#include "api/routers.hpp"

namespace velmora::api {

void mount_nodes(http::Router&, AppContext&) {}
void mount_subscribers(http::Router&, AppContext&) {}

}  // namespace velmora::api
