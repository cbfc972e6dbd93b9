// Reads the dynamic symbol table of libTavikWebRTC with nm and checks it against the
// functions declared in the exported header.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

struct DynSym {
  std::string name;
  char type;
};

std::vector<DynSym> exported_symbols() {
  const std::string cmd = std::string("nm -D --defined-only '") + TKRTC_SHARED_LIB + "' 2>&1";
  FILE *pipe = popen(cmd.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<DynSym> out;
  if (!pipe) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    // "<address> <type> <name>"; version nodes show up as absolute ('A') entries.
    std::istringstream is(line);
    std::string addr, type, name;
    if (!(is >> addr >> type >> name)) continue;
    const auto at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    out.push_back({name, type.empty() ? '?' : type[0]});
  }
  EXPECT_EQ(pclose(pipe), 0) << "nm failed on " << TKRTC_SHARED_LIB;
  return out;
}

std::set<std::string> header_functions() {
  std::ifstream f(TKRTC_PUBLIC_HEADER);
  EXPECT_TRUE(f.good()) << TKRTC_PUBLIC_HEADER;
  std::set<std::string> names;
  // A declaration line starts with TKRTC_API; the function's name is the identifier right
  // before the first opening parenthesis.
  std::string line;
  while (std::getline(f, line)) {
    const auto api = line.find_first_not_of(" \t");
    if (api == std::string::npos || line.compare(api, 9, "TKRTC_API") != 0) continue;
    const auto paren = line.find('(');
    if (paren == std::string::npos) continue;
    std::size_t end = paren;
    while (end > 0 && line[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) --begin;
    const std::string name = line.substr(begin, end - begin);
    if (name.rfind("tkrtc_", 0) == 0) names.insert(name);
  }
  return names;
}

TEST(Exports, HeaderDeclaresTheWholeInterface) {
  // The exported interface has 39 functions; a parsing slip would make the checks below vacuous.
  EXPECT_EQ(header_functions().size(), 39u);
}

TEST(Exports, OnlyHeaderFunctionsAreExported) {
  const auto header = header_functions();
  const auto syms = exported_symbols();
  ASSERT_FALSE(syms.empty());
  for (const DynSym &s : syms) {
    if (s.type == 'A') continue;  // version definitions, not code or data
    EXPECT_EQ(s.name.rfind("tkrtc_", 0), 0u) << "stray export: " << s.name << " (" << s.type << ")";
    EXPECT_TRUE(header.count(s.name)) << "exported but not declared in the header: " << s.name;
    EXPECT_TRUE(s.type == 'T') << s.name << " is exported as '" << s.type << "', expected a plain function";
  }
}

// Every function the header declares is defined in the library and exported as code, so a C
// caller that uses any of them links.
TEST(Exports, EveryHeaderFunctionIsExportedAndDefined) {
  std::set<std::string> code;
  for (const DynSym &s : exported_symbols())
    if (s.type == 'T') code.insert(s.name);
  for (const std::string &fn : header_functions()) EXPECT_TRUE(code.count(fn)) << fn << " is declared but not exported";
}

}  // namespace
