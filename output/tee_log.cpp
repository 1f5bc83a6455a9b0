#include "output/tee_log.h"

#include <cerrno>

#include "output/number_format.h"
#include "output/progress.h"
#include "output/quiet.h"

namespace redfinch {

CTeeLog::~CTeeLog() {
  Close();
}

CTeeLog& CTeeLog::Open() {
  Close();
  if (!reporting) return *this;
  // The progress bar stays off the terminal until the group is closed.
  HoldProgress();
  holding_ = true;
  log_ = std::fopen(kLogFileName, "a");
  return *this;
}

CTeeLog& CTeeLog::Write(std::string_view text) {
  if (!reporting) return *this;
  if (!holding_) {
    HoldProgress();
    holding_ = true;
  }
  if (!text.empty()) NoteStandardOutputEnd(text.back() != '\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (log_ != nullptr) std::fwrite(text.data(), 1, text.size(), log_);
  // A reader of standard output that has gone away loses the report, nothing else: the bytes are
  // dropped and the run goes on.
  if (std::fflush(stdout) != 0 && errno == EPIPE) std::clearerr(stdout);
  return *this;
}

CTeeLog& CTeeLog::Write(std::int64_t value) {
  char buffer[kMaxNumberText];
  return Write(std::string_view(buffer, WriteInteger(buffer, value) - buffer));
}

CTeeLog& CTeeLog::Write(double value) {
  char buffer[kMaxNumberText];
  return Write(std::string_view(buffer, WriteDouble(buffer, value) - buffer));
}

void CTeeLog::Close() {
  if (log_ != nullptr) std::fclose(log_);
  log_ = nullptr;
  if (holding_) ReleaseProgress();
  holding_ = false;
}

}  // namespace redfinch
