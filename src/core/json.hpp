// JSON writing and strict reading on top of nlohmann-json. This header
// names the types only; code that builds or reads values includes
// <nlohmann/json.hpp> itself.
//
// Writing: compact, object members in the order of the value's type
// (nlohmann::json keeps byte order of names, ordered_json insertion order,
// which is how records keep field order), and strings escaped so a body is
// always one line and safe to embed in HTML: < > & U+2028 U+2029 as \u
// escapes and each invalid UTF-8 byte as \ufffd.
//
// Reading: a body is parsed as one whole document; records are read with
// ObjectReader, which ignores unknown members, leaves absent (or null)
// members alone and fails on a member of the wrong JSON type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace quarn {

using Json = nlohmann::json;                // members in byte order of names
using OrderedJson = nlohmann::ordered_json; // members in insertion (field) order

[[nodiscard]] std::string writeJson(const Json &value);
[[nodiscard]] std::string writeJson(const OrderedJson &value);
// Appends s as a JSON string literal, quotes included.
void appendJsonString(std::string &out, std::string_view s);
// Appends a double the shortest way that reads back the same value:
// plain digits from 1e-6 up to 1e21, exponent form outside (1e-7, 1e+21).
void appendJsonNumber(std::string &out, double value);

// Parses a whole document. Invalid UTF-8 bytes inside strings are read as
// U+FFFD; nesting deeper than kMaxJsonDepth is refused.
inline constexpr int kMaxJsonDepth = 512;
[[nodiscard]] Result<Json> parseJson(std::string_view text);
// Parses the first JSON value of text; what follows it is not looked at.
[[nodiscard]] Result<Json> parseFirstJson(std::string_view text);

// Reads the members of one JSON object into typed fields.
//   ObjectReader r(value);
//   r.field("issue", ev.issue).field("repo", ev.repo);
//   if (auto ok = r.finish(); !ok) ...
// A value that is null reads as an empty object; any other non-object fails.
class ObjectReader {
public:
  explicit ObjectReader(const Json &value);

  ObjectReader &field(std::string_view key, std::string &out);
  ObjectReader &field(std::string_view key, std::int64_t &out); // integers only, no fractions
  ObjectReader &field(std::string_view key, int &out);
  ObjectReader &field(std::string_view key, bool &out);
  ObjectReader &field(std::string_view key, double &out);
  // For nested records and arrays: read(member) returns Result<void>.
  template <typename F> ObjectReader &nested(std::string_view key, F &&read) {
    if (const Json *member = find(key)) {
      if (auto ok = read(*member); !ok) setError(key, ok.error().message());
    }
    return *this;
  }

  [[nodiscard]] Result<void> finish() const;

private:
  const Json *find(std::string_view key);
  void setError(std::string_view key, std::string_view problem);

  const Json *object_ = nullptr;
  std::string error_;
};

// The JSON type name used in messages: "string", "number", "object", ...
[[nodiscard]] std::string_view jsonTypeName(const Json &value);

} // namespace quarn
