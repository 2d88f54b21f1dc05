// HTTP header lists as the client and the server pass them: name and value
// in the order sent, names in the sender's spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name, compared without regard to
// case; nullopt when there is none.
[[nodiscard]] std::optional<std::string> findHeader(const Headers &headers, std::string_view name);

} // namespace quarn::net
