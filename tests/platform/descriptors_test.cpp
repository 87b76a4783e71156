/*
 * Lowers this process's soft limit on open descriptors, checks that raising it reaches the hard
 * limit, and puts the starting values back.
 */
#include "platform/descriptors.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quenlix::platform {
namespace {

TEST(DescriptorLimit, IsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // Starts from a copy so that rlim_max stays as it was: an unprivileged process cannot raise a
  // hard limit it has lowered.
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(descriptor_limit(), 256u);
  EXPECT_TRUE(raise_descriptor_limit());
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);  // the hard limit stays
  EXPECT_TRUE(raise_descriptor_limit());       // nothing left to raise is no failure
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace quenlix::platform
