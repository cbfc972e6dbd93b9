// What the flat functions shared by data channels and tracks (open/closed/error/message
// callbacks, send, isOpen) need from either. DataChannel implements it; a track can too, so
// rtcSendMessage and friends dispatch without knowing which one they hold.
#pragma once

#include "common.hpp"

#include <functional>
#include <string>

namespace rtc::impl {

class Channel {
public:
  virtual ~Channel() = default;
  virtual void onOpen(std::function<void()> cb) = 0;
  virtual void onClosed(std::function<void()> cb) = 0;
  virtual void onError(std::function<void(std::string)> cb) = 0;
  virtual void onMessage(std::function<void(message_variant)> cb) = 0;
  // Throws std::invalid_argument (bad or too large) or std::runtime_error (cannot send now).
  virtual void send(const message_variant &data) = 0;
  virtual bool isOpen() const = 0;
  virtual void close() = 0;
  virtual void resetCallbacks() = 0;
  // Returns once no thread but the caller's runs this object's open, message or closed
  // callbacks; whatever was due for them when it was called has then been delivered.
  virtual void waitCallbacks() = 0;
};

} // namespace rtc::impl
