#include "core/json_compact.hpp"

#include <optional>
#include <vector>

#include "core/json_escape.hpp"
#include "core/utf8.hpp"

namespace quarn {
namespace {

// Where the compacted text goes: into a string, or only into a count of
// its bytes. One walk serves both, so the count is the string's size.
struct StringSink {
  std::string text;
  void add(char c) { text += c; }
  void add(std::string_view s) { text.append(s); }
  void addRune(const DecodedRune &rune, std::string_view bytes) {
    appendHtmlSafeRune(text, rune, bytes);
  }
};

struct CountSink {
  std::size_t size = 0;
  void add(char) { ++size; }
  void add(std::string_view s) { size += s.size(); }
  void addRune(const DecodedRune &rune, std::string_view bytes) {
    size += htmlSafeRuneText(rune, bytes).size();
  }
};

// Walks the text once, validating and copying. Containers are tracked on an
// explicit stack, so deep nesting costs heap, not call stack.
template <typename Sink> class Compactor {
public:
  Compactor(std::string_view text, Sink &out) : s_(text), out_(out) {}

  // False when the text is not exactly one JSON value; error() tells where.
  bool run() {
    Want want = Want::value;
    while (want != Want::done) {
      skipSpace();
      const auto next = step(want);
      if (!next) return false;
      want = *next;
    }
    return true;
  }

  [[nodiscard]] Unexpected<Error> error() const {
    if (i_ >= s_.size()) return fail("invalid JSON: unexpected end of input");
    return fail("invalid JSON: unexpected byte at offset {}", i_);
  }

private:
  // What the walk expects next.
  enum class Want { value, valueOrClose, keyOrClose, key, afterValue, done };

  // One step of the walk: what is expected after it, or nullopt on bad input.
  std::optional<Want> step(Want want) {
    switch (want) {
    case Want::valueOrClose:
      if (peek() == ']') return closeContainer();
      return value();
    case Want::value:
      return value();
    case Want::keyOrClose:
      if (peek() == '}') return closeContainer();
      return key();
    case Want::key:
      return key();
    case Want::afterValue:
      return afterValue();
    case Want::done:
      break;
    }
    return Want::done;
  }

  std::optional<Want> value() {
    if (peek() == '{') {
      open('{');
      return Want::keyOrClose;
    }
    if (peek() == '[') {
      open('[');
      return Want::valueOrClose;
    }
    if (!scalar()) return std::nullopt;
    return Want::afterValue;
  }

  std::optional<Want> key() {
    if (peek() != '"' || !string()) return std::nullopt;
    skipSpace();
    if (peek() != ':') return std::nullopt;
    out_.add(':');
    ++i_;
    return Want::value;
  }

  // A comma, the end of the container, or the end of the text.
  std::optional<Want> afterValue() {
    if (stack_.empty()) {
      if (i_ != s_.size()) return std::nullopt;
      return Want::done;
    }
    if (peek() == ',') {
      out_.add(',');
      ++i_;
      return stack_.back() == '[' ? Want::value : Want::key;
    }
    if (peek() == (stack_.back() == '[' ? ']' : '}')) return closeContainer();
    return std::nullopt;
  }

  Want closeContainer() {
    close();
    return Want::afterValue;
  }

  [[nodiscard]] char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  void open(char c) {
    stack_.push_back(c);
    out_.add(c);
    ++i_;
  }
  void close() {
    out_.add(s_[i_]);
    stack_.pop_back();
    ++i_;
  }
  bool scalar() {
    const char c = peek();
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_, word.size()) == word) {
        out_.add(word);
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
      ++i_;
    return i_ > start;
  }

  bool number() {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    out_.add(s_.substr(start, i_ - start));
    return true;
  }

  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool string() {
    out_.add('"');
    ++i_;
    while (i_ < s_.size()) {
      const std::size_t plainEnd = plainJsonRunEnd(s_, i_);
      out_.add(s_.substr(i_, plainEnd - i_));
      i_ = plainEnd;
      if (i_ == s_.size()) break;
      const char c = s_[i_];
      if (c == '"') {
        out_.add('"');
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        const char e = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        if (e == 'u') {
          if (i_ + 6 > s_.size()) return false;
          for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!isHex(s_[k])) return false;
          }
          out_.add(s_.substr(i_, 6));
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || e == '\0')
          return false;
        out_.add(s_.substr(i_, 2));
        i_ += 2;
        continue;
      }
      const DecodedRune r = decodeRune(s_, i_);
      out_.addRune(r, s_.substr(i_, r.size));
      i_ += r.size;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Sink &out_;
  std::vector<char> stack_;
};

} // namespace

Result<std::string> compactJson(std::string_view text) {
  StringSink out;
  out.text.reserve(text.size());
  Compactor<StringSink> compactor(text, out);
  if (!compactor.run()) return compactor.error();
  return std::move(out.text);
}

std::optional<std::size_t> compactJsonSize(std::string_view text) {
  CountSink out;
  if (!Compactor<CountSink>(text, out).run()) return std::nullopt;
  return out.size;
}

} // namespace quarn
