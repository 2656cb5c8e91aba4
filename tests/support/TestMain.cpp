#include <gtest/gtest.h>

// Tests run on the process's main thread, which is also the thread whose run
// loop serves the main queue; tests drain it explicitly.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
