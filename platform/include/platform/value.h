// Typed message values of the helper's IPC: the seven value types that travel between the
// application and the service, plus the local error value that a connection's event handler
// receives when the connection ends. A value of another type than the one a reader asks for
// reads as missing, so a wrongly typed key is indistinguishable from an absent one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tkrtc_platform {

enum class Type : uint8_t {
  dictionary = 1,
  int64 = 2,
  uint64 = 3,
  boolean = 4,
  string = 5,
  data = 6,
  array = 7,
  error = 8,  // never travels; only delivered to event handlers
};

enum class ConnectionError : uint8_t {
  // The peer went away, the socket failed or a frame was malformed.
  interrupted = 1,
  // The connection was cancelled on this side.
  invalid = 2,
};

class Value {
 public:
  // An empty dictionary.
  Value();

  static Value dictionary() { return Value(); }
  static Value int64(int64_t v);
  static Value uint64(uint64_t v);
  static Value boolean(bool v);
  static Value string(std::string v);
  static Value data(std::vector<uint8_t> v);
  static Value data(const uint8_t* begin, const uint8_t* end);
  static Value array(std::vector<Value> items = {});
  static Value error(ConnectionError kind);

  Type type() const { return type_; }

  // Scalars; reading the wrong type is a programming error and gives the zero value.
  int64_t int64_value() const { return type_ == Type::int64 ? int_ : 0; }
  uint64_t uint64_value() const { return type_ == Type::uint64 ? uint_ : 0; }
  bool bool_value() const { return type_ == Type::boolean && bool_; }
  const std::string& string_value() const { return text_; }          // empty unless a string
  const std::vector<uint8_t>& data_value() const { return bytes_; }  // empty unless data
  ConnectionError error_kind() const { return error_; }

  // Arrays.
  const std::vector<Value>& items() const { return items_; }  // empty unless an array
  void append(Value v);

  // Dictionaries keep their keys in insertion order; setting an existing key replaces it.
  void set(std::string_view key, Value v);
  void set_int64(std::string_view key, int64_t v) { set(key, int64(v)); }
  void set_uint64(std::string_view key, uint64_t v) { set(key, uint64(v)); }
  void set_bool(std::string_view key, bool v) { set(key, boolean(v)); }
  void set_string(std::string_view key, std::string v) { set(key, string(std::move(v))); }
  void set_data(std::string_view key, const uint8_t* begin, const uint8_t* end) { set(key, data(begin, end)); }
  void set_data(std::string_view key, std::vector<uint8_t> v) { set(key, data(std::move(v))); }
  // Adds an entry without looking for an existing key; for builders that have already made
  // sure the key is new.
  void append_entry(std::string key, Value v);
  // Makes room for n entries or items, so that adding them moves nothing already held.
  void reserve(size_t n);
  // The value under key, or null when absent (or when this is not a dictionary).
  const Value* get(std::string_view key) const;
  size_t count() const { return type_ == Type::dictionary ? keys_.size() : items_.size(); }
  const std::vector<std::string>& keys() const { return keys_; }

  // Typed lookups: absent and wrongly typed values are both missing.
  std::optional<int64_t> get_int64(std::string_view key) const;
  std::optional<uint64_t> get_uint64(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  const std::string* get_string(std::string_view key) const;
  const std::vector<uint8_t>* get_data(std::string_view key) const;
  const Value* get_array(std::string_view key) const;
  const Value* get_dictionary(std::string_view key) const;

  // Structural equality, ignoring the reply bookkeeping below.
  bool operator==(const Value& other) const;

  // Reply bookkeeping of a message. A dictionary received with the request for a reply
  // carries the request's serial; create_reply() makes the dictionary that answers it.
  bool expects_reply() const { return reply_serial_ != 0; }
  bool is_reply() const { return in_reply_to_ != 0; }
  uint64_t reply_serial() const { return reply_serial_; }
  uint64_t in_reply_to() const { return in_reply_to_; }
  void mark_expects_reply(uint64_t serial) { reply_serial_ = serial; }
  void mark_reply_to(uint64_t serial) { in_reply_to_ = serial; }

 private:
  Type type_ = Type::dictionary;
  ConnectionError error_ = ConnectionError::interrupted;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::string text_;
  std::vector<uint8_t> bytes_;
  std::vector<Value> items_;       // array items, or dictionary values parallel to keys_
  std::vector<std::string> keys_;  // dictionary keys
  uint64_t reply_serial_ = 0;
  uint64_t in_reply_to_ = 0;
};

// The reply dictionary for a message that asked for one, or nothing when the sender sent
// the message without expecting a reply (or the value is not a received message).
std::optional<Value> create_reply(const Value& message);

}  // namespace tkrtc_platform
