// The one way the program stops on an error: the layer that meets it throws a StopRequest carrying
// the message, and the entry point catches it once (ExitStatusOf), prints "Error:" and the message
// on standard error, and ends with status 1. Threads hand what they throw back to the thread that
// waits for them, so no error ends the process under a running thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace redfinch {

// The error that stops the run, with the message printed after "Error:".
class StopRequest : public std::exception {
 public:
  explicit StopRequest(std::string_view message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Throws StopRequest(message).
[[noreturn]] void FatalError(std::string_view message);

// The message of a run that cannot get the memory it needs.
inline constexpr char kOutOfMemory[] = "I'm sorry but I think I am out of memory ...\n";

// The messages that several places stop with.
// "Couldn't read file (<name>).", or with because: "Couldn't read file (<name>): <because>".
std::string CouldntReadFile(std::string_view name, std::string_view because = {});
// "File not found (<name>).\n".
std::string FileNotFound(std::string_view name);
// The message of a data file that does not open where the passes name no file.
inline constexpr char kFileNotFound[] = "File not found ...";

// Writes "Error:", the message and a line feed to standard error, after taking the progress bar
// off the terminal; nothing in a process that does not report. Never throws.
void PrintError(std::string_view message) noexcept;

// Runs work, the whole of a run, and returns the exit status: 0 when it returns; 1 when it throws
// a StopRequest or runs out of memory, after PrintError of its message (kOutOfMemory for the
// latter). Standard output is left to the normal exit to flush, so nothing printed is lost.
int ExitStatusOf(const std::function<void()>& work);

// Prints the message as PrintError does and ends the process with status 1 at once, without
// unwinding: for a stop met where no thread runs and every process of a shared run ends by
// itself, so that there is neither a caller to hand it to nor an agreement to wait for (after a
// screen that ends the process).
[[noreturn]] void FatalErrorAlone(std::string_view message) noexcept;

}  // namespace redfinch
