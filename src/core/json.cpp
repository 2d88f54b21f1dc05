/*
 * Turns JSON values into text and outside text into values or typed fields. Writing recurses
 * through the value, sending strings and floating-point numbers to the routines here and leaving
 * the other scalars to the library. Reading checks nesting and repairs UTF-8 before the library
 * parses, and turns its exceptions into a Result. ObjectReader then copies members into the
 * caller's variables, remembers the first problem and reports it from finish(), so a chain of
 * field() calls needs one check at its end.
 */
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_escape.hpp"
#include "core/utf8.hpp"

namespace quarn {
namespace {

// One template serves both value types; iteration follows the type's own member order. Recursion
// goes as deep as the value is nested.
template <typename J> void appendValue(std::string &out, const J &value) {
  switch (value.type()) {
  case nlohmann::json::value_t::object: {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, it.key());
      out += ':';
      appendValue(out, it.value());
    }
    out += '}';
    return;
  }
  case nlohmann::json::value_t::array: {
    out += '[';
    bool first = true;
    for (const auto &element : value) {
      if (!first) out += ',';
      first = false;
      appendValue(out, element);
    }
    out += ']';
    return;
  }
  case nlohmann::json::value_t::string:
    appendJsonString(out, value.template get_ref<const std::string &>());
    return;
  case nlohmann::json::value_t::number_float:
    appendJsonNumber(out, value.template get<double>());
    return;
  default: // null, booleans, integers
    out += value.dump();
    return;
  }
}

// Deepest nesting of arrays and objects, counted outside strings; stops
// counting once the limit is passed.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash shields exactly one following character, so in "a\"[" the escaped quote does
      // not end the string and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // The result is then limit + 1, enough for the caller's comparison, and the rest of the text
      // is skipped.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

} // namespace

std::string writeJson(const Json &value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string writeJson(const OrderedJson &value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string_view htmlSafeEscape(char32_t rune) {
  static constexpr RuneEscape kEscapes[] = {{'<', "\\u003c"},
                                            {'>', "\\u003e"},
                                            {'&', "\\u0026"},
                                            {0x2028, "\\u2028"},
                                            {0x2029, "\\u2029"}};
  return escapeIn(kEscapes, rune);
}

std::string_view htmlSafeRuneText(const DecodedRune &rune, std::string_view bytes) {
  // The replacement is written as an ASCII escape, not as the bytes of U+FFFD. An empty result
  // from htmlSafeEscape() means that no escape is needed.
  if (!rune.valid) return "\\ufffd";
  if (const auto escape = htmlSafeEscape(rune.rune); !escape.empty()) return escape;
  return bytes;
}

void appendHtmlSafeRune(std::string &out, const DecodedRune &rune, std::string_view bytes) {
  out += htmlSafeRuneText(rune, bytes);
}

namespace {

// \u0000 to \u001f, for the control characters without a short escape.
constexpr auto kControlEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<std::array<char, 6>, 0x20> table{};
  for (std::size_t c = 0; c < table.size(); ++c)
    table[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  return table;
}();

// The text that stands for one code point inside a string we write.
std::string_view jsonStringRuneText(const DecodedRune &d, std::string_view bytes) {
  if (d.valid) {
    if (const auto escape = backslashEscape(d.rune); !escape.empty()) return escape;
    if (d.rune < 0x20) return {kControlEscapes[d.rune].data(), kControlEscapes[d.rune].size()};
  }
  return htmlSafeRuneText(d, bytes);
}

// Walks s as appendJsonString writes it: add(text) for each piece.
template <typename Add> void walkJsonString(std::string_view s, Add &&add) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs that need no escaping are handed over whole; only the character that stops a run is
    // decoded.
    const std::size_t plainEnd = plainJsonRunEnd(s, i);
    add(s.substr(i, plainEnd - i));
    // The run reached the end, so there is no character left to decode.
    if (plainEnd == s.size()) break;
    const DecodedRune d = decodeRune(s, plainEnd);
    add(jsonStringRuneText(d, s.substr(plainEnd, d.size)));
    i = plainEnd + d.size;
  }
}

} // namespace

void appendJsonString(std::string &out, std::string_view s) {
  out += '"';
  walkJsonString(s, [&out](std::string_view text) { out += text; });
  out += '"';
}

// Uses the same walk as appendJsonString(), so the count cannot drift from what is written. The
// initial 2 stands for the quotes.
std::size_t jsonStringSize(std::string_view s) {
  std::size_t size = 2;
  walkJsonString(s, [&size](std::string_view text) { size += text.size(); });
  return size;
}

void appendJsonNumber(std::string &out, double value) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back as the same double, from the
  // scientific form ("-1.2345e+19"), then laid out in plain or exponent form.
  std::array<char, 64> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // For 1234.5 the text is "1.2345e+03": the digits become "12345" and the exponent 3. stoi
  // accepts the plus sign and the leading zero.
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const double magnitude = std::fabs(value);
  if (negative) out += '-';
  // Zero is below 1e-6 but belongs in plain form: its digits "0" with exponent 0 come out as "0",
  // and negative zero as "-0".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += digits.substr(0, 1);
    // A single digit takes no point: 1e21 is written "1e+21", while 1.5e21 is "1.5e+21".
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
    // Two exponent digits at least, but no leading zero: 1e-07 -> 1e-7.
    if (std::abs(exponent) < 10) out.erase(out.size() - 2, 1);
    return;
  }
  const int n = static_cast<int>(digits.size());
  // No digits fall after the point, so zeros fill up to the units: 1500 has digits "15" and
  // exponent 3, which appends two zeros.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // The point falls inside the digits: "12345" with exponent 3 splits after four digits into
    // "1234.5".
    out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent) + 1);
  } else {
    out += "0.";
    // 0.0015 has digits "15" and exponent -3, so two zeros come between the point and the digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

namespace {

enum class Extent { wholeText, firstValue };

// The one reader of outside JSON: the depth limit, invalid UTF-8 as U+FFFD,
// then the library's parser over the whole text or its first value.
Result<Json> readJson(std::string_view text, Extent extent) {
  // Runs before the parser so that deeply nested text never becomes a value. Exactly kMaxJsonDepth
  // levels still pass.
  if (nestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return fail("JSON nested more than {} levels deep", kMaxJsonDepth);
  }
  try {
    // parse() throws if anything but whitespace follows the value, whereas the stream operator
    // below stops after the first one.
    if (extent == Extent::wholeText) return Json::parse(sanitizeUtf8(text));
    std::istringstream in(sanitizeUtf8(text));
    Json value;
    in >> value;
    return value;
  } catch (const Json::exception &e) {
    // The library reports bad input by throwing; callers see only a Result.
    return fail(std::string(e.what()));
  }
}

} // namespace

Result<Json> parseJson(std::string_view text) { return readJson(text, Extent::wholeText); }

Result<Json> parseFirstJson(std::string_view text) { return readJson(text, Extent::firstValue); }

std::string_view jsonTypeName(const Json &value) {
  switch (value.type()) {
  case Json::value_t::object:
    return "object";
  case Json::value_t::array:
    return "array";
  case Json::value_t::string:
    return "string";
  case Json::value_t::boolean:
    return "bool";
  case Json::value_t::null:
    return "null";
  default:
    return "number";
  }
}

// Keeps a pointer into value, not a copy, so value must outlive the reader. Null leaves object_
// unset without an error, and every lookup then finds nothing.
ObjectReader::ObjectReader(const Json &value) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = fmt::format("cannot read {} as an object", jsonTypeName(value));
  }
}

const Json *ObjectReader::find(std::string_view key) {
  // After the first error all lookups come back empty, so later fields keep the values they had.
  if (!error_.empty() || object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  // Absent and null look the same to callers, which leave their output untouched; defaults set
  // beforehand survive.
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::setError(std::string_view key, std::string_view problem) {
  // The first problem wins; a later one does not replace it.
  if (error_.empty()) error_ = fmt::format("member \"{}\": {}", key, problem);
}

ObjectReader &ObjectReader::field(std::string_view key, std::string &out) {
  if (const Json *m = find(key)) {
    if (!m->is_string()) {
      setError(key, fmt::format("cannot read {} as a string", jsonTypeName(*m)));
    } else {
      out = m->get<std::string>();
    }
  }
  return *this;
}

ObjectReader &ObjectReader::field(std::string_view key, std::int64_t &out) {
  if (const Json *m = find(key)) {
    // Must be tested first: is_number_integer() is also true for unsigned values, and reading
    // 9223372036854775808 as signed would not keep its value.
    if (m->is_number_unsigned()) {
      const auto u = m->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        setError(key, "number out of range for a 64-bit integer");
      } else {
        out = static_cast<std::int64_t>(u);
      }
    } else if (m->is_number_integer()) {
      out = m->get<std::int64_t>();
    } else {
      // The stored type decides, not the value, so 1.0 is refused as a fraction too.
      setError(key, fmt::format("cannot read {} as an integer",
                                m->is_number_float() ? "a fraction" : jsonTypeName(*m)));
    }
  }
  return *this;
}

ObjectReader &ObjectReader::field(std::string_view key, int &out) {
  // Starts from the current value, so an absent member or a failed read writes the same number
  // back and passes the range check.
  std::int64_t wide = out;
  field(key, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    setError(key, "number out of range for an integer");
  } else {
    out = static_cast<int>(wide);
  }
  return *this;
}

ObjectReader &ObjectReader::field(std::string_view key, bool &out) {
  if (const Json *m = find(key)) {
    if (!m->is_boolean()) {
      setError(key, fmt::format("cannot read {} as a bool", jsonTypeName(*m)));
    } else {
      out = m->get<bool>();
    }
  }
  return *this;
}

ObjectReader &ObjectReader::field(std::string_view key, double &out) {
  if (const Json *m = find(key)) {
    // Integers are accepted as well: 2 reads as 2.0.
    if (!m->is_number()) {
      setError(key, fmt::format("cannot read {} as a number", jsonTypeName(*m)));
    } else {
      out = m->get<double>();
    }
  }
  return *this;
}

Result<void> ObjectReader::finish() const {
  // Fields read before the failing member have already been assigned, so the caller should not
  // treat the record as unchanged on error.
  if (!error_.empty()) return fail(error_);
  return {};
}

} // namespace quarn
