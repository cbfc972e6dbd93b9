// The media-handler chain: order of incoming/outgoing passes, forwarding of requests, and
// make_message's metadata rules.
#include "rtc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each override appends a prefix and its name to one shared log, so the log's order is the order
// the chain visited its handlers. The log is a raw pointer into the test, so it must outlive every
// handler.
class Recorder : public rtc::MediaHandler {
 public:
  Recorder(std::string name, std::vector<std::string> *log, bool answersKeyframe = false)
      : mName(std::move(name)), mLog(log), mAnswers(answersKeyframe) {}
  void incoming(rtc::message_vector &, const rtc::message_callback &) override { mLog->push_back("in:" + mName); }
  void outgoing(rtc::message_vector &, const rtc::message_callback &) override { mLog->push_back("out:" + mName); }
  // Answering true ends the request here. Otherwise the base class passes it to the next handler
  // and returns that result, which is false at the end of the chain.
  bool requestKeyframe(const std::vector<rtc::SSRC> &s, bool r, const rtc::message_callback &send) override {
    mLog->push_back("kf:" + mName);
    return mAnswers ? true : MediaHandler::requestKeyframe(s, r, send);
  }

 private:
  std::string mName;
  std::vector<std::string> *mLog;
  bool mAnswers;
};

TEST(MediaHandlerChain, IncomingRunsLastToFirstOutgoingFirstToLast) {
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  a->addToChain(std::make_shared<Recorder>("b", &log));
  // Adding through the head appends at the tail, giving a, b, c. Only c answers keyframe requests,
  // so the call on a returns true after passing a and b.
  a->addToChain(std::make_shared<Recorder>("c", &log, true));
  EXPECT_EQ(a->last()->next(), nullptr);
  rtc::message_vector msgs;
  a->incomingChain(msgs, nullptr);
  a->outgoingChain(msgs, nullptr);
  EXPECT_TRUE(a->requestKeyframe({}, false, nullptr));
  EXPECT_EQ(log, (std::vector<std::string>{"in:c", "in:b", "in:a", "out:a", "out:b", "out:c", "kf:a", "kf:b", "kf:c"}));
  auto lone = std::make_shared<rtc::MediaHandler>();
  EXPECT_FALSE(lone->requestKeyframe({}, false, nullptr));
  EXPECT_FALSE(lone->requestBitrate(1000, nullptr));
  EXPECT_EQ(lone->last(), lone);
}

TEST(Message, MakeMessageKeepsMetadata) {
  auto info = std::make_shared<rtc::FrameInfo>(1234u);
  auto orig = rtc::make_message(rtc::binary{rtc::byte(1), rtc::byte(2), rtc::byte(3)}, info);
  orig->stream = 77;
  orig->dscp = 36;
  auto shorter = rtc::make_message(2, orig);
  EXPECT_EQ(shorter->size(), 2u);
  EXPECT_EQ(shorter->at(1), rtc::byte(2));
  EXPECT_EQ(shorter->stream, 77u);
  EXPECT_EQ(shorter->dscp, 36u);
  EXPECT_EQ(shorter->frameInfo, info);
  // Growing from 3 to 5 bytes copies the original content to the front and leaves the tail zero,
  // while the shorter copy above truncates instead.
  auto longer = rtc::make_message(5, orig);
  EXPECT_EQ(longer->at(2), rtc::byte(3));
  EXPECT_EQ(longer->at(4), rtc::byte(0));

  auto text = rtc::make_message(rtc::message_variant(std::string("hi")));
  EXPECT_EQ(text->type, rtc::Message::String);
  EXPECT_EQ(text->size(), 2u);
  // This form allocates 4 bytes with no source message, so type and stream come from the
  // arguments.
  auto control = rtc::make_message(size_t(4), rtc::Message::Control, 9);
  EXPECT_EQ(control->type, rtc::Message::Control);
  EXPECT_EQ(control->stream, 9u);
  EXPECT_EQ(control->size(), 4u);
}

}  // namespace
