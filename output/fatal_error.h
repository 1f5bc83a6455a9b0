// The one way the program stops on an error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace redfinch {

// Writes "Error:" and the message and a line feed to standard error, then exits with status 1.
// Standard output is flushed by the normal exit, so nothing already printed is lost. Where stops
// are caught (CatchStops), throws StopRequest instead and prints nothing.
[[noreturn]] void FatalError(std::string_view message);

// FatalError that never throws, even where stops are caught: for a stop met at a point where every
// process of a shared run ends by itself, with no agreement to wait for.
[[noreturn]] void FatalErrorAlone(std::string_view message);

// A stop, thrown by FatalError where stops are caught: the message it would have printed after
// "Error:".
class StopRequest : public std::exception {
 public:
  explicit StopRequest(std::string_view message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// From now on FatalError throws StopRequest: for a run shared among several processes, where a
// process that meets an error must first tell the others, so that one of them reports the earliest
// error and all of them end alike. Only a process that catches StopRequest around all its work,
// threads included (the passes in parts hand a part's exception back to the caller), may ask.
void CatchStops();

}  // namespace redfinch
