// Mounts for tests that need a file system to misbehave (full, read-only). They are made in a
// mount namespace of the test process's own, so nothing outside sees them and none outlives it.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <string>

namespace redfinch::e2e {

// False where the test may not make mounts (not root, or no namespaces): such tests skip.
inline bool EnterPrivateMountNamespace() {
  static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// A mount at path, undone when this goes out of scope.
class ScopedMount {
 public:
  // A tmpfs of sizeBytes.
  static bool Tmpfs(const std::string& path, std::size_t sizeBytes) {
    const std::string options = "size=" + std::to_string(sizeBytes);
    return ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  // path made read-only in place, even for root.
  static bool ReadOnly(const std::string& path) {
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
      return true;
    }
    ::umount(path.c_str());
    return false;
  }

  explicit ScopedMount(std::string path) : path_(std::move(path)) {}
  ~ScopedMount() { ::umount(path_.c_str()); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  std::string path_;
};

}  // namespace redfinch::e2e
