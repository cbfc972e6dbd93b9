// Signalling between two processes over pipes: one line per item, "<tag> <field> <text>",
// with the text percent-encoded so CRLF descriptions fit on a line.
#pragma once

#include <cstdio>
#include <string>

namespace lineproto {

inline std::string encode(const std::string &in) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    // Spaces are escaped because parse() splits a line at them, and '%' so decode() can tell an
    // escape from plain text. A '\r' becomes "%0D". Bytes from 0x80 up pass unchanged; being
    // unsigned, they don't count as below 0x20.
    if (c == '%' || c == '\r' || c == '\n' || c == ' ' || c < 0x20) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  // An empty string travels as the marker "%00", which decode() turns back into an empty string.
  return out.empty() ? "%00" : out;
}

inline std::string decode(const std::string &in) {
  if (in == "%00") return {};
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A '%' with fewer than two characters after it is copied as it stands.
    if (in[i] == '%' && i + 2 < in.size()) {
      out += char(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

struct Line {
  std::string tag, field, text;
};

// Splits at the first two spaces and leaves out untouched when either is missing. The line should
// come without its newline, which would otherwise end up in text.
inline bool parse(const std::string &line, Line &out) {
  auto a = line.find(' ');
  if (a == std::string::npos) return false;
  auto b = line.find(' ', a + 1);
  if (b == std::string::npos) return false;
  out.tag = line.substr(0, a);
  out.field = line.substr(a + 1, b - a - 1);
  out.text = decode(line.substr(b + 1));
  return true;
}

inline std::string format(const std::string &tag, const std::string &field, const std::string &text) {
  return tag + " " + encode(field) + " " + encode(text) + "\n";
}

}  // namespace lineproto
