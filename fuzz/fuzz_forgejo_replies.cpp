// Forgejo's replies as the ci commands decode them: runs, tasks, pull
// requests and workflow listings.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "ci/records.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto value = quarn::parseFirstJson(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!value) return 0;
  quarn::ci::runListResponse runs;
  (void)quarn::ci::decodeJson(*value, runs);
  quarn::ci::taskListResponse tasks;
  (void)quarn::ci::decodeJson(*value, tasks);
  quarn::ci::prResponse pull;
  (void)quarn::ci::decodeJson(*value, pull);
  std::vector<quarn::ci::workflowFile> workflows;
  (void)quarn::ci::decodeJson(*value, workflows);
  return 0;
}
