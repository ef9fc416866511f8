#pragma once
// Everything a component needs to write logs: named loggers from the
// process-wide manager and the log_operation wrapper.
#include "core/logging/manager.hpp"
#include "core/logging/operation.hpp"
