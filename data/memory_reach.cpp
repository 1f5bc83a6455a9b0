#include "data/memory_reach.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>

namespace redfinch {

namespace {

// The value after "key:" in a file of such lines (meminfo, status), in kB, as bytes.
std::optional<std::uint64_t> KilobytesOf(const std::string& fileName, std::string_view key) {
  std::ifstream in(fileName);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      std::istringstream value(line.substr(key.size() + 1));
      std::uint64_t kilobytes = 0;
      if (value >> kilobytes) return kilobytes * 1024;
    }
  }
  return std::nullopt;
}

// The number a cgroup file holds; none for "max" or no file.
std::optional<std::uint64_t> NumberIn(const std::string& fileName) {
  std::ifstream in(fileName);
  std::uint64_t value = 0;
  if (in >> value) return value;
  return std::nullopt;
}

// The room left under the memory limits of the cgroup at path in the hierarchy mounted at mount
// and of every cgroup above it: a parent's limit holds its children too. The process's own cgroup
// may lie outside what a container has mounted; then only the mount's own files count.
std::optional<std::uint64_t> CgroupRoom(const std::string& mount, std::string path,
                                        const char* limitName, const char* usageName) {
  std::optional<std::uint64_t> room;
  for (;;) {
    const std::string dir = mount + path;
    const std::optional<std::uint64_t> limit = NumberIn(dir + "/" + limitName);
    if (limit) {
      const std::uint64_t used = NumberIn(dir + "/" + usageName).value_or(0);
      const std::uint64_t left = *limit > used ? *limit - used : 0;
      room = std::min(room.value_or(left), left);
    }
    if (path.empty() || path == "/") break;
    const std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  return room;
}

}  // namespace

std::uint64_t MemoryWithinReach(const std::string& root) {
  std::uint64_t reach = UINT64_MAX;
  const auto limitTo = [&](std::optional<std::uint64_t> bytes) {
    if (bytes) reach = std::min(reach, *bytes);
  };
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    limitTo(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize));
  }
  // What the machine can give without swapping or starving its page cache.
  limitTo(KilobytesOf(root + "/proc/meminfo", "MemAvailable"));
  // The cgroup's limits: "0::<path>" for version 2, "<n>:...memory...:<path>" for version 1.
  std::ifstream cgroups(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      limitTo(CgroupRoom(root + "/sys/fs/cgroup", path, "memory.max", "memory.current"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      limitTo(CgroupRoom(root + "/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                         "memory.usage_in_bytes"));
    }
  }
  // The address space the process may still map.
  rlimit addressSpace{};
  if (::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
    const std::uint64_t mapped = KilobytesOf(root + "/proc/self/status", "VmSize").value_or(0);
    const std::uint64_t limit = addressSpace.rlim_cur;
    reach = std::min(reach, limit > mapped ? limit - mapped : 0);
  }
  return reach;
}

void CheckGrowthFits(std::size_t bytes) {
  if (bytes < kUncheckedGrowthBytes) return;
  if (bytes > MemoryWithinReach()) throw std::bad_alloc();
}

void CheckFeatureTablesFit(std::int64_t dimension, std::uint64_t bytesPerFeature) {
  if (dimension < 0 || dimension > INT_MAX) throw std::bad_alloc();
  const std::uint64_t needed = static_cast<std::uint64_t>(dimension) * bytesPerFeature;
  if (needed > MemoryWithinReach()) throw std::bad_alloc();
}

}  // namespace redfinch
