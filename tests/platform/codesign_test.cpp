// Code signing: detached CMS signatures under a trust anchor, the team taken from the leaf's
// OU, the one requirement form, and the check of a real peer process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>

#include "platform/codesign.h"
#include "test_pki.h"

extern char** environ;

namespace {

using namespace tkrtc_platform;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void append_byte(const std::string& path) {
  std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
}

TEST(CodeSign, ASignedFileVerifiesAndNamesItsTeam) {
  tkrtc_test::TestPki pki;
  const std::string path = pki.file("program");
  write_file(path, std::string(300000, 'p'));
  ASSERT_TRUE(pki.sign(path, "TEAMA1"));
  SignatureCheck check = verify_file(path, pki.anchor());
  EXPECT_TRUE(check.valid) << check.reason;
  EXPECT_EQ(check.team, "TEAMA1");

  // A leaf without an OU is a valid signature with no team.
  const std::string anonymous = pki.file("anonymous");
  write_file(anonymous, "bytes");
  ASSERT_TRUE(pki.sign(anonymous, ""));
  check = verify_file(anonymous, pki.anchor());
  EXPECT_TRUE(check.valid) << check.reason;
  EXPECT_EQ(check.team, "");
}

TEST(CodeSign, SignaturesThatMustNotVerify) {
  tkrtc_test::TestPki pki;
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the file to check
    std::string anchor;
  };
  const std::vector<Case> cases = {
      {"file changed after signing",
       [&] {
         std::string p = pki.file("changed");
         write_file(p, "original");
         pki.sign(p, "TEAMA1");
         append_byte(p);
         return p;
       },
       pki.anchor()},
      {"signed under another anchor",
       [&] {
         std::string p = pki.file("foreign");
         write_file(p, "x");
         pki.sign(p, "TEAMA1", true);
         return p;
       },
       pki.anchor()},
      {"no signature",
       [&] {
         std::string p = pki.file("unsigned");
         write_file(p, "x");
         return p;
       },
       pki.anchor()},
      {"signature of another file",
       [&] {
         std::string a = pki.file("a"), b = pki.file("b");
         write_file(a, "aaa");
         write_file(b, "bbb");
         pki.sign(a, "TEAMA1");
         std::filesystem::copy_file(a + ".sig", b + ".sig");
         return b;
       },
       pki.anchor()},
      {"signature file is garbage",
       [&] {
         std::string p = pki.file("garbage");
         write_file(p, "x");
         write_file(p + ".sig", std::string(500, '\x30'));
         return p;
       },
       pki.anchor()},
      {"no anchor",
       [&] {
         std::string p = pki.file("noanchor");
         write_file(p, "x");
         pki.sign(p, "TEAMA1");
         return p;
       },
       ""},
      {"anchor file missing",
       [&] {
         std::string p = pki.file("missinganchor");
         write_file(p, "x");
         pki.sign(p, "TEAMA1");
         return p;
       },
       "/nonexistent/anchor.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.prepare();
    EXPECT_FALSE(verify_file(path, c.anchor).valid);
  }
}

TEST(CodeSign, OnlyTheExactRequirementFormParses) {
  const std::string prefix(kTeamRequirementPrefix);
  EXPECT_EQ(prefix.size(), 56u);
  EXPECT_EQ(parse_team_requirement(prefix + "\"ABCDE12345\""), "ABCDE12345");
  for (const std::string& bad : {prefix + "ABC", prefix + "\"ABC", prefix + "\"ABC\" ", prefix + "\"\"",
                                 prefix + "\"A\"B\"", " " + prefix + "\"ABC\"", std::string("anchor apple \"ABC\""),
                                 prefix.substr(0, 55) + "\"ABC\"", std::string()}) {
    EXPECT_FALSE(parse_team_requirement(bad)) << bad;
  }
}

// A signed copy of a real program, running as the "peer".
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
    peer_.pid = pid_;
    peer_.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~PeerProcess() {
    stop();
    if (peer_.pidfd >= 0) ::close(peer_.pidfd);
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const PeerCredentials& peer() const { return peer_; }

 private:
  pid_t pid_ = -1;
  PeerCredentials peer_;
};

std::string requirement(const std::string& team) { return std::string(kTeamRequirementPrefix) + "\"" + team + "\""; }

TEST(CodeSign, PeerProcessMustRunASignatureOfTheRequiredTeam) {
  tkrtc_test::TestPki pki;
  const std::string signed_app = pki.copy_program("/bin/sleep", "app");
  ASSERT_TRUE(pki.sign(signed_app, "TEAMA1"));
  const std::string unsigned_app = pki.copy_program("/bin/sleep", "unsigned-app");
  const std::string broken_app = pki.copy_program("/bin/sleep", "broken-app");
  ASSERT_TRUE(pki.sign(broken_app, "TEAMA1"));
  append_byte(broken_app);

  PeerProcess good(signed_app);
  EXPECT_EQ(check_peer_requirement(good.peer(), requirement("TEAMA1"), pki.anchor()), 0);
  EXPECT_NE(check_peer_requirement(good.peer(), requirement("TEAMB2"), pki.anchor()), 0);
  EXPECT_NE(check_peer_requirement(good.peer(), requirement("TEAMA"), pki.anchor()), 0);
  EXPECT_NE(check_peer_requirement(good.peer(), "certificate leaf[subject.OU] = \"TEAMA1\"", pki.anchor()), 0);
  EXPECT_NE(check_peer_requirement(good.peer(), requirement("TEAMA1"), pki.file("foreign.pem")), 0);

  PeerProcess plain(unsigned_app);
  EXPECT_NE(check_peer_requirement(plain.peer(), requirement("TEAMA1"), pki.anchor()), 0);
  PeerProcess broken(broken_app);
  EXPECT_NE(check_peer_requirement(broken.peer(), requirement("TEAMA1"), pki.anchor()), 0);

  // Once the peer has gone its pid proves nothing, even though the file is still signed.
  good.stop();
  EXPECT_NE(check_peer_requirement(good.peer(), requirement("TEAMA1"), pki.anchor()), 0);
}

TEST(CodeSign, SigningInformationOfTheRunningProgram) {
  std::optional<Code> self = code_copy_self();
  ASSERT_TRUE(self);
  std::optional<StaticCode> code = code_copy_static_code(*self);
  ASSERT_TRUE(code);
  EXPECT_TRUE(std::filesystem::equivalent(code->path, "/proc/self/exe"));
  // The test program is unsigned: the information holds no team.
  std::optional<Value> info = code_copy_signing_information(*code);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type(), Type::dictionary);
  EXPECT_EQ(info->get_string(kCodeInfoTeamIdentifier), nullptr);
}

}  // namespace
