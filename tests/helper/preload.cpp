// Code injected into the test application through LD_PRELOAD. Like a careful injector it
// hides its tracks: it blanks the LD_PRELOAD entry of the environment the process started
// with, so only the memory map still shows it.
#include <cstring>

extern char** environ;

namespace {

__attribute__((constructor)) void hide_from_the_environment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) (*entry)[0] = 'X';
  }
}

}  // namespace
