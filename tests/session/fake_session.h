// A fixture for one session on the recording stand-in: SetUp() resets the stand-in and fills
// `config` with the defaults; a suite adjusts `config` and `cb`, then calls create().
#pragma once

#include <gtest/gtest.h>

#include "fake_rtc.h"
#include "session.h"
#include "tavik_webrtc.h"

class FakeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_rtc::reset();
    tkrtc_config_default_sized(&config, sizeof config);
  }
  void TearDown() override {
    if (s != nullptr) tkrtc_session_destroy(s);
  }
  void create() { ASSERT_EQ(tkrtc_session_create_sized(&config, sizeof config, &cb, sizeof cb, &s), TKRTC_OK); }

  tkrtc_config config{};
  tkrtc_callbacks cb{};
  tkrtc_session *s = nullptr;
};
