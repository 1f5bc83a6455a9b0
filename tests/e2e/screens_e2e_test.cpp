#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace redfinch::e2e {
namespace {

TEST(Screens, HelpAndBannerAreExactAndTouchNothing) {
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {{{"--help"}, "help.txt"},
               {{"-h"}, "help.txt"},
               {{"--traintest", "-q", "-h", "-v", "0"}, "help.txt"},
               {{"-i"}, "banner.txt"},
               {{"--train", "-i", "--help"}, "banner.txt"}};
  for (const auto& c : cases) {
    const Outcome run = RunWithFiles(c.args);
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.result.out, Expected(c.expected));
    EXPECT_EQ(run.result.err, "");
    EXPECT_FALSE(run.dir->Exists("test.txt"));
  }
}

}  // namespace
}  // namespace redfinch::e2e
