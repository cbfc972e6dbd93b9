// Throwaway signing material for tests: an anchor, team certificates under it, and a second
// anchor whose certificates the first does not trust. Everything lives in a private temporary
// folder that is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/signing.h"

namespace tkrtc_test {

class TestPki {
 public:
  TestPki() {
    char tmpl[] = "/tmp/tkrtc-pki-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::string error;
    namespace s = tkrtc_platform::signing;
    EXPECT_TRUE(s::make_anchor("Test Anchor", anchor(), file("anchor.key"), &error)) << error;
    EXPECT_TRUE(s::make_anchor("Foreign Anchor", file("foreign.pem"), file("foreign.key"), &error)) << error;
  }
  ~TestPki() { std::filesystem::remove_all(dir_); }

  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string anchor() const { return file("anchor.pem"); }

  // Makes (once) a certificate for team under the test anchor, or under the foreign one.
  std::string team_cert(const std::string& team, bool foreign = false) {
    const std::string base = (foreign ? "foreign-" : "team-") + (team.empty() ? std::string("none") : team);
    if (!std::filesystem::exists(file(base + ".pem"))) {
      std::string error;
      const std::string ca = foreign ? "foreign" : "anchor";
      EXPECT_TRUE(tkrtc_platform::signing::make_team_certificate(file(ca == "foreign" ? "foreign.pem" : "anchor.pem"),
                                                                 file(ca + ".key"), team, "Test Signing",
                                                                 file(base + ".pem"), file(base + ".key"), &error))
          << error;
    }
    return base;
  }

  // Signs path as team; returns false on failure.
  bool sign(const std::string& path, const std::string& team, bool foreign = false) {
    const std::string base = team_cert(team, foreign);
    std::string error;
    const bool ok = tkrtc_platform::signing::sign_file(path, file(base + ".pem"), file(base + ".key"), "", &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  // Copies an executable into the folder under a new name, keeping it executable.
  std::string copy_program(const std::string& from, const std::string& name) const {
    const std::string to = file(name);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
  }

 private:
  std::string dir_;
};

}  // namespace tkrtc_test
