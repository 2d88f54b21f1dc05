#include "relayservice/status_json.hpp"

#include <nlohmann/json.hpp>

namespace quarn::relayservice {

std::string writeRelayStatus(const relayd::RelayStatus &status) {
  nlohmann::json out{{"version", status.version}, {"waiting", status.waiting}};
  nlohmann::json rows = nlohmann::json::array();
  for (const auto &r : status.registrations) {
    rows.push_back({{"repo", r.registration.repo},
                    {"url", relayd::shownListenerUrl(r.registration.url)},
                    {"waiting", r.waiting}});
  }
  out["registrations"] = rows;
  return out.dump();
}

} // namespace quarn::relayservice
