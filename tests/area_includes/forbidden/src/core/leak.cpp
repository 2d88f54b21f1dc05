// A core file that includes a header of an area core may not use, and a
// third-party header only net may include: the include check names both
// lines, and with core's include paths the first is not found.
#include "dispatcher/dispatcher.hpp"

#include <boost/asio/io_context.hpp>
