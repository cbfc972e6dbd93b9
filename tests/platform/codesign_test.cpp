// Code signing: detached CMS signatures under a trust anchor, the team taken from the leaf's
// OU, the one requirement form, and the check of a real peer process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/codesign.h"
#include "test_pki.h"

extern char** environ;

namespace {

using namespace tkrtc_platform;

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void append_byte(const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << 'x'; }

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

// A signed copy of a real program, running as the "peer"; with env, in that environment
// instead of this process's.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& program, const std::vector<std::string>& env = {}) {
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
    std::vector<std::string> entries = env;
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, env.empty() ? environ : envp.data()), 0);
    peer_.pid = pid_;
    peer_.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    wait_until_asleep();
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
  // posix_spawn returns once the child has started its exec, before the kernel has laid out the
  // new program's environment; a check that early can read an empty one. A peer that connects
  // to a service has long finished its exec, so the test waits for that too: the program
  // (sleep) is asleep once it runs.
  void wait_until_asleep() const {
    if (pid_ <= 0) return;
    const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(stat_path);
      std::string line;
      std::getline(in, line);
      // "pid (comm) S ...": the state follows the last parenthesis.
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "peer " << pid_ << " never went to sleep";
  }

  pid_t pid_ = -1;
  PeerCredentials peer_;
};

std::string requirement(const std::string& team) { return std::string(kTeamRequirementPrefix) + "\"" + team + "\""; }

// A program signed for TEAMA1, one never signed, and one changed after it was signed.
struct ThreeApps {
  tkrtc_test::TestPki pki;
  std::string signed_app, unsigned_app, broken_app;
  bool ok = false;
  ThreeApps() {
    signed_app = pki.copy_program("/bin/sleep", "app");
    unsigned_app = pki.copy_program("/bin/sleep", "unsigned-app");
    broken_app = pki.copy_program("/bin/sleep", "broken-app");
    ok = pki.sign(signed_app, "TEAMA1") && pki.sign(broken_app, "TEAMA1");
    if (ok) append_byte(broken_app);
  }
};

TEST(CodeSign, PeerProcessMustRunASignatureOfTheRequiredTeam) {
  ThreeApps apps;
  ASSERT_TRUE(apps.ok);
  tkrtc_test::TestPki& pki = apps.pki;
  const std::string &signed_app = apps.signed_app, &unsigned_app = apps.unsigned_app, &broken_app = apps.broken_app;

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

// Each refused peer is told apart by the check it failed, with what the refusal can name.
TEST(CodeSign, ARefusedPeerIsGivenTheCheckItFailed) {
  ThreeApps apps;
  ASSERT_TRUE(apps.ok);
  tkrtc_test::TestPki& pki = apps.pki;
  const std::string &signed_app = apps.signed_app, &unsigned_app = apps.unsigned_app, &broken_app = apps.broken_app;
  const std::string foreign_app = pki.copy_program("/bin/sleep", "foreign-app");
  ASSERT_TRUE(pki.sign(foreign_app, "TEAMA1", true));
  const std::string teamless_app = pki.copy_program("/bin/sleep", "teamless-app");
  ASSERT_TRUE(pki.sign(teamless_app, ""));
  const std::string garbled_app = pki.copy_program("/bin/sleep", "garbled-app");
  write_file(garbled_app + ".sig", std::string(500, '\x30'));

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> env;
    std::string requirement;
    PeerRefusal refusal;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"admitted", signed_app, {}, requirement("TEAMA1"), PeerRefusal::none, ""},
      {"another team", signed_app, {}, requirement("TEAMB2"), PeerRefusal::other_team, "TEAMA1"},
      {"a signature without a team", teamless_app, {}, requirement("TEAMA1"), PeerRefusal::other_team, "no team"},
      {"unsigned", unsigned_app, {}, requirement("TEAMA1"), PeerRefusal::not_signed, ""},
      {"changed after signing", broken_app, {}, requirement("TEAMA1"), PeerRefusal::changed, ""},
      {"signed under another anchor", foreign_app, {}, requirement("TEAMA1"), PeerRefusal::untrusted, ""},
      {"a signature that does not parse",
       garbled_app,
       {},
       requirement("TEAMA1"),
       PeerRefusal::bad_signature,
       "signature does not parse"},
      {"a requirement of another form",
       signed_app,
       {},
       "certificate leaf[subject.OU] = \"TEAMA1\"",
       PeerRefusal::bad_requirement,
       ""},
      {"a library to preload",
       signed_app,
       {"LD_AUDIT=/nonexistent.so"},
       requirement("TEAMA1"),
       PeerRefusal::injected,
       "LD_AUDIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer(c.program, c.env);
    PeerCheck why;
    const int result = check_peer_requirement(peer.peer(), c.requirement, pki.anchor(), &why);
    EXPECT_EQ(result == 0, c.refusal == PeerRefusal::none);
    EXPECT_EQ(why.refusal, c.refusal) << peer_refusal_text(why.refusal) << " (" << why.detail << ")";
    EXPECT_EQ(why.detail, c.detail);
    if (c.refusal != PeerRefusal::bad_requirement) {
      EXPECT_EQ(why.executable, c.program);
    }
  }

  // A tracer attached: named by its pid.
  PeerProcess traced(signed_app);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced.peer().pid, nullptr, nullptr), 0);
  PeerCheck why;
  EXPECT_NE(check_peer_requirement(traced.peer(), requirement("TEAMA1"), pki.anchor(), &why), 0);
  EXPECT_EQ(why.refusal, PeerRefusal::traced);
  EXPECT_EQ(why.detail, "pid " + std::to_string(::getpid()));
  // A peer that has gone cannot be read.
  traced.stop();
  EXPECT_NE(check_peer_requirement(traced.peer(), requirement("TEAMA1"), pki.anchor(), &why), 0);
  EXPECT_EQ(why.refusal, PeerRefusal::unreadable);
  EXPECT_EQ(peer_executable(traced.peer()), std::nullopt);
}

TEST(CodeSign, AnAnchorOthersMayChangeIsRefusedAndOneLoadedIsNeverReadAgain) {
  tkrtc_test::TestPki pki;
  const std::string program = pki.file("program");
  write_file(program, "code");
  ASSERT_TRUE(pki.sign(program, "TEAMA1"));
  const std::string foreign_program = pki.file("foreign-program");
  write_file(foreign_program, "other code");
  ASSERT_TRUE(pki.sign(foreign_program, "TEAMA1", true));

  // The anchor's folder, and a folder everyone may write into, with a link from the first.
  const std::string guarded = pki.file("guarded");
  const std::string open = pki.file("open");
  ASSERT_EQ(::mkdir(guarded.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const std::string anchor = guarded + "/anchor.pem";
  std::filesystem::copy_file(pki.anchor(), anchor);
  std::filesystem::copy_file(pki.anchor(), open + "/anchor.pem");
  std::filesystem::create_symlink(open + "/anchor.pem", guarded + "/link.pem");

  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"owner alone writes", anchor, 0644, ""},
      {"read-only", anchor, 0444, ""},
      {"group may write", anchor, 0664, anchor + ": writable by others than its owner"},
      {"everyone may write", anchor, 0602, anchor + ": writable by others than its owner"},
      {"in a folder everyone may write", open + "/anchor.pem", 0644, open + ": writable by others than its owner"},
      {"a link into such a folder", guarded + "/link.pem", 0644, open + ": writable by others than its owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    std::string error;
    std::shared_ptr<const TrustAnchor> loaded = TrustAnchor::load(c.path, true, &error);
    EXPECT_EQ(loaded != nullptr, c.error.empty());
    EXPECT_EQ(error, c.error);
    // Tools that only read an anchor given to them do not guard it.
    EXPECT_TRUE(TrustAnchor::load(c.path, false, &error));
    ASSERT_EQ(::chmod(c.path.c_str(), 0644), 0);
  }

  // The process's anchor is read once: a CA added to the file afterwards is not trusted.
  std::string error;
  ASSERT_TRUE(load_trust_anchor(anchor, &error)) << error;
  std::ofstream(anchor, std::ios::app) << std::ifstream(pki.file("foreign.pem")).rdbuf();
  EXPECT_TRUE(verify_file(program, trust_anchor().get()).valid);
  EXPECT_FALSE(verify_file(foreign_program, trust_anchor().get()).valid);
  EXPECT_TRUE(verify_file(foreign_program, anchor).valid);  // the file itself now names both
  // A refused anchor leaves the process with none.
  ASSERT_EQ(::chmod(anchor.c_str(), 0666), 0);
  EXPECT_FALSE(load_trust_anchor(anchor, &error));
  EXPECT_EQ(trust_anchor(), nullptr);
  EXPECT_FALSE(verify_file(program, trust_anchor().get()).valid);
}

TEST(CodeSign, APeerThatEndsOrComesUnderATracerIsNoLongerAdmissible) {
  tkrtc_test::TestPki pki;
  const std::string app = pki.copy_program("/bin/sleep", "app");
  ASSERT_TRUE(pki.sign(app, "TEAMA1"));
  PeerProcess peer(app);
  PeerCredentials watched = peer.peer();
  watched.procfd = ::open(("/proc/" + std::to_string(watched.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(watched.procfd, 0);
  EXPECT_EQ(check_peer_requirement(watched, requirement("TEAMA1"), pki.anchor()), 0);
  EXPECT_TRUE(peer_still_admissible(watched));

  // A tracer attaches after admission: from then on the peer is refused, also at admission.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, watched.pid, nullptr, nullptr), 0);
  EXPECT_FALSE(peer_still_admissible(watched));
  EXPECT_NE(check_peer_requirement(watched, requirement("TEAMA1"), pki.anchor()), 0);
  // Detaching needs the tracee stopped first.
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, watched.pid, nullptr, nullptr), 0);
  ASSERT_EQ(::waitpid(watched.pid, nullptr, __WALL), watched.pid);
  ASSERT_EQ(::ptrace(PTRACE_DETACH, watched.pid, nullptr, nullptr), 0);
  EXPECT_TRUE(peer_still_admissible(watched));

  peer.stop();
  EXPECT_FALSE(peer_still_admissible(watched));
  ::close(watched.procfd);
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
