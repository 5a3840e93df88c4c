// The main of every test binary: nothing runs outside the private lab.
#include <gtest/gtest.h>

#include "support/lab.h"

int main(int argc, char** argv) {
  orva::lab::RequireLab();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
