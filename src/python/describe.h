// What repr() shows of an index.
#pragma once

#include <string>

#include "index.h"

namespace lumo {

// The metric's Python name.
const char* metric_name(tavrin::Metric metric);
// The kind, dim, size, metric and the parameters that shape answers, read under the
// index locks like every other accessor.
std::string index_repr(tavrin::Index& self);

}  // namespace lumo
