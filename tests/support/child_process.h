// Runs a piece of code in a forked child process and captures what it did: its standard output and
// error, and its exit status. Shared by the unit tests (code of the library run in the child) and
// the end-to-end tests (the child execs the built binary), so it depends on no production code.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace redfinch::testing {

struct ChildOutput {
  int exitStatus = -1;  // the exit status, or 128 + signal when killed by one
  std::string out;      // standard output
  std::string err;      // standard error
  bool operator==(const ChildOutput&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ChildOutput& output);

// Runs body in a child process with workDir as its working directory and its standard output and
// error sent to files outside workDir; standard input and the environment are the parent's. The
// child exits with 0 when body returns. A call to exit() in the child (a fatal error's) ends it at
// once with that status, skipping the teardown of the test binary (and the leak check of a
// sanitized build, which would dominate the run). A body that execs replaces all of this.
ChildOutput RunCaptured(const std::string& workDir, const std::function<void()>& body);

}  // namespace redfinch::testing
