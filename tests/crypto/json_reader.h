// A small JSON reader for the conformance vector files: objects, arrays, strings (with the
// simple escapes), numbers, true, false and null. Enough for test data, not a general parser.
#ifndef TKRTC_TESTS_CRYPTO_JSON_READER_H
#define TKRTC_TESTS_CRYPTO_JSON_READER_H

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tkrtc_test {

// Reads a JSON file into a tree of Json nodes and converts between bytes and hex text. load_json
// passes the whole file to JsonParser, which walks it once by recursive descent and returns the
// root node by value. The kind of a node tells which of text, items and members carries its
// content; numbers stay in their source spelling and are not converted. Malformed input and failed
// lookups throw, so callers check no return codes.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  std::string text;  // string value, or the literal of a number / bool
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // Throws where std::map would insert an empty entry, so a misspelt key stops the test. The
  // reference lives only as long as this node.
  const Json &operator[](const std::string &key) const {
    auto it = members.find(key);
    if (kind != Kind::Object || it == members.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
  bool has(const std::string &key) const { return kind == Kind::Object && members.count(key) != 0; }
  const std::string &str() const {
    if (kind != Kind::String) throw std::runtime_error("not a string");
    return text;
  }
};

// One object parses one text: i_ only moves forward, so a second parse() would start at the end
// and throw.
class JsonParser {
 public:
  explicit JsonParser(std::string src) : s_(std::move(src)) {}
  Json parse() {
    Json v = value();
    ws();
    if (i_ != s_.size()) throw std::runtime_error("trailing data");
    return v;
  }

 private:
  std::string s_;
  std::size_t i_ = 0;

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  char peek() {
    ws();
    if (i_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  std::string string_lit() {
    expect('"');
    std::string out;
    // Reads s_ directly instead of through peek(), which would drop the blanks inside the string.
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) break;
        char e = s_[i_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u':
            throw std::runtime_error("\\u escapes not needed by the vectors");
          default:
            // Covers the escaped quote, backslash and slash, which stand for themselves.
            out += e;
            break;
        }
      } else {
        out += c;
      }
    }
    // The loop stops at the closing quote or at the end of the text; at the end this throws.
    expect('"');
    return out;
  }
  Json value() {
    Json v;
    char c = peek();
    if (c == '{') {
      ++i_;
      v.kind = Json::Kind::Object;
      if (peek() == '}') {
        ++i_;
        return v;
      }
      for (;;) {
        std::string k = string_lit();
        expect(':');
        // A repeated key overwrites the earlier value.
        v.members[k] = value();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect('}');
        return v;
      }
    }
    if (c == '[') {
      ++i_;
      v.kind = Json::Kind::Array;
      if (peek() == ']') {
        ++i_;
        return v;
      }
      for (;;) {
        v.items.push_back(value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = Json::Kind::String;
      v.text = string_lit();
      return v;
    }
    // A bare literal runs up to the next delimiter, which stays unread for the caller: for 12} the
    // text is 12 and i_ rests on the brace.
    std::size_t start = i_;
    while (i_ < s_.size() && std::string(",}] \n\r\t").find(s_[i_]) == std::string::npos) ++i_;
    v.text = s_.substr(start, i_ - start);
    if (v.text == "null")
      v.kind = Json::Kind::Null;
    else if (v.text == "true" || v.text == "false")
      v.kind = Json::Kind::Bool;
    else
      v.kind = Json::Kind::Number;
    return v;
  }
};

inline Json load_json(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return JsonParser(ss.str()).parse();
}

// Two digits make one byte, so 0aff becomes 0x0a, 0xff, and an empty string gives an empty vector.
inline std::vector<std::uint8_t> unhex(const std::string &h) {
  if (h.size() % 2) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Writes lower case digits, high nibble first, so 0xa5 gives a5. Tests compare the result as text,
// so the expected strings must be lower case too.
inline std::string hex(const std::uint8_t *p, std::size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<std::uint8_t> &v) { return hex(v.data(), v.size()); }

}  // namespace tkrtc_test

#endif
