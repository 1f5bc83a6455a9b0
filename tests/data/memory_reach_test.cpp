// The memory check asks what the process can get, not what the machine has: a model that fits in
// physical memory but not under the process's limits must be refused before it is allocated.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "data/memory_reach.h"
#include "data/scratch_dir.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

TEST(MemoryWithinReach, TakesTheLeastOfAvailableMemoryAndCgroupRoom) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // under the fake root
    std::uint64_t reach;
  } cases[] = {
      {"available memory",
       {{"proc/meminfo", "MemTotal:       67108864 kB\nMemAvailable:    1048576 kB\n"}},
       1024 * kMiB},
      {"cgroup v2: a parent's limit less what is used",
       {{"proc/meminfo", "MemAvailable:    1048576 kB\n"},
        {"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"sys/fs/cgroup/a/b/memory.current", "1000\n"},
        {"sys/fs/cgroup/a/memory.max", "536870912\n"},
        {"sys/fs/cgroup/a/memory.current", "104857600\n"}},
       412 * kMiB},
      {"cgroup v1 memory controller",
       {{"proc/meminfo", "MemAvailable:    1048576 kB\n"},
        {"proc/self/cgroup", "5:devices:/\n4:cpu,memory:/x\n0::/\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "268435456\n"},
        {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "58720256\n"}},
       200 * kMiB},
      {"cgroup over its limit",
       {{"proc/meminfo", "MemAvailable:    1048576 kB\n"},
        {"proc/self/cgroup", "0::/\n"},
        {"sys/fs/cgroup/memory.max", "1000\n"},
        {"sys/fs/cgroup/memory.current", "2000\n"}},
       0},
  };
  for (const auto& c : cases) {
    const ScratchDir root;
    for (const auto& [name, content] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(root.Path(name)).parent_path());
      root.Write(name, content);
    }
    EXPECT_EQ(MemoryWithinReach(root.Path("")), c.reach) << c.what;
  }
}

TEST(MemoryWithinReach, AddressSpaceLimitRefusesAModelThatFitsTheMachine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the cap allows";
#endif
  // 200,000,000 features of 33 bytes (a model's four logs and mask): about 6.6 GB of tables,
  // refused under a 1 GB address space.
  const ScratchDir dir;
  const testing::ChildOutput output = testing::RunInChild(dir, [] {
    const rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    try {
      CheckFeatureTablesFit(200'000'000, 33);
    } catch (const std::bad_alloc&) {
      ::_exit(3);
    }
    ::_exit(0);
  });
  EXPECT_EQ(output.exitStatus, 3);
}

}  // namespace
}  // namespace redfinch
