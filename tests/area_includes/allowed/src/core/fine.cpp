// A core file that includes only core: it compiles with core's include
// paths, as the forbidden fixture beside it must not.
#include "core/text.hpp"
