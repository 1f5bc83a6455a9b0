#include "output/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "output/progress.h"
#include "output/settings.h"

namespace redfinch {

void FatalError(std::string_view message) {
  throw StopRequest(message);
}

std::string CouldntReadFile(std::string_view name, std::string_view because) {
  std::string message = "Couldn't read file (";
  message.append(name);
  message += ')';
  if (because.empty()) {
    message += '.';
  } else {
    message += ": ";
    message.append(because);
  }
  return message;
}

std::string FileNotFound(std::string_view name) {
  std::string message = "File not found (";
  message.append(name);
  message += ").\n";
  return message;
}

void PrintError(std::string_view message) noexcept {
  if (!CurrentSettings().reporting) return;
  // The message starts a line of its own, and no bar is drawn after it.
  StopProgress();
  try {
    std::string text = "Error:";
    text.append(message);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (const std::bad_alloc&) {
    // No memory for the line: its pieces go one after the other.
    std::fputs("Error:", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
  }
}

int ExitStatusOf(const std::function<void()>& work) {
  try {
    work();
    return 0;
  } catch (const StopRequest& stop) {
    PrintError(stop.message());
  } catch (const std::bad_alloc&) {
    PrintError(kOutOfMemory);
  }
  return 1;
}

void FatalErrorAlone(std::string_view message) noexcept {
  PrintError(message);
  std::exit(1);
}

}  // namespace redfinch
