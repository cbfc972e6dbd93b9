// The main of every test program that needs nothing before its cases run.
#include "test_run.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
