/*
 * Runs all tests with a PrivateHome environment set up around the whole run.
 */
#include "tests/components/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new plumora::testing::PrivateHome);
  return RUN_ALL_TESTS();
}
