// A file in a sub-folder of core belongs to core: it may not include a header
// of the engine either.
#include "engine/slot_table.hpp"
