/*
 * Holds one message value of a type fixed by the factory that made it, with a separate field for
 * each kind of content. Dictionaries use two parallel vectors, where keys_[i] names items_[i], so
 * both must grow together; lookups scan them in order. Reads and writes that do not fit the type
 * do nothing or return empty, so callers must check what they get.
 */
#include "platform/value.h"

#include <algorithm>

namespace tkrtc_platform {

Value::Value() = default;

Value Value::int64(int64_t v) {
  Value out;
  out.type_ = Type::int64;
  out.int_ = v;
  return out;
}

Value Value::uint64(uint64_t v) {
  Value out;
  out.type_ = Type::uint64;
  out.uint_ = v;
  return out;
}

Value Value::boolean(bool v) {
  Value out;
  out.type_ = Type::boolean;
  out.bool_ = v;
  return out;
}

Value Value::string(std::string v) {
  Value out;
  out.type_ = Type::string;
  out.text_ = std::move(v);
  return out;
}

Value Value::data(std::vector<uint8_t> v) {
  Value out;
  out.type_ = Type::data;
  out.bytes_ = std::move(v);
  return out;
}

// A null begin, or an end not after begin, gives empty data.
Value Value::data(const uint8_t* begin, const uint8_t* end) {
  Value out;
  out.type_ = Type::data;
  if (begin != nullptr && end > begin) out.bytes_.assign(begin, end);
  return out;
}

Value Value::array(std::vector<Value> items) {
  Value out;
  out.type_ = Type::array;
  out.items_ = std::move(items);
  return out;
}

Value Value::error(ConnectionError kind) {
  Value out;
  out.type_ = Type::error;
  out.error_ = kind;
  return out;
}

// Ignored without notice when this is not an array.
void Value::append(Value v) {
  if (type_ == Type::array) items_.push_back(std::move(v));
}

// Replacing an entry keeps its place in the order. The scan makes each call linear in the number
// of entries.
void Value::set(std::string_view key, Value v) {
  if (type_ != Type::dictionary) return;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      items_[i] = std::move(v);
      return;
    }
  }
  keys_.emplace_back(key);
  items_.push_back(std::move(v));
}

// Skips the search that set() does, so the caller must know that the key is new. With a duplicate,
// get() would return the first entry.
void Value::append_entry(std::string key, Value v) {
  if (type_ != Type::dictionary) return;
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
}

void Value::reserve(size_t n) {
  if (type_ == Type::dictionary) keys_.reserve(n);
  if (type_ == Type::dictionary || type_ == Type::array) items_.reserve(n);
}

// The pointer leads into items_, so adding entries may leave it dangling.
const Value* Value::get(std::string_view key) const {
  if (type_ != Type::dictionary) return nullptr;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

// The type must match exactly, with no conversion: a 5 stored as uint64 gives nullopt here.
std::optional<int64_t> Value::get_int64(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->type_ != Type::int64) return std::nullopt;
  return v->int_;
}

std::optional<uint64_t> Value::get_uint64(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->type_ != Type::uint64) return std::nullopt;
  return v->uint_;
}

std::optional<bool> Value::get_bool(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->type_ != Type::boolean) return std::nullopt;
  return v->bool_;
}

const std::string* Value::get_string(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->type_ != Type::string) return nullptr;
  return &v->text_;
}

const std::vector<uint8_t>* Value::get_data(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->type_ != Type::data) return nullptr;
  return &v->bytes_;
}

const Value* Value::get_array(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->type_ != Type::array) return nullptr;
  return v;
}

const Value* Value::get_dictionary(std::string_view key) const {
  const Value* v = get(key);
  if (v == nullptr || v->type_ != Type::dictionary) return nullptr;
  return v;
}

// Types must match first, so int64 5 and uint64 5 differ. Arrays compare in order, but
// dictionaries by key: {a:1, b:2} equals {b:2, a:1}.
bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::int64:
      return int_ == other.int_;
    case Type::uint64:
      return uint_ == other.uint_;
    case Type::boolean:
      return bool_ == other.bool_;
    case Type::string:
      return text_ == other.text_;
    case Type::data:
      return bytes_ == other.bytes_;
    case Type::array:
      return items_ == other.items_;
    case Type::error:
      return error_ == other.error_;
    case Type::dictionary: {
      if (keys_.size() != other.keys_.size()) return false;
      for (size_t i = 0; i < keys_.size(); ++i) {
        const Value* theirs = other.get(keys_[i]);
        if (theirs == nullptr || !(items_[i] == *theirs)) return false;
      }
      return true;
    }
  }
  return false;
}

// Gives nullopt unless the message is a dictionary whose sender expects a reply. The serial copied
// over ties the reply to its request.
std::optional<Value> create_reply(const Value& message) {
  if (message.type() != Type::dictionary || !message.expects_reply()) return std::nullopt;
  Value reply = Value::dictionary();
  reply.mark_reply_to(message.reply_serial());
  return reply;
}

}  // namespace tkrtc_platform
