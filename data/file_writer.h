// Output files (model, scores) written so that a failure is reported and never leaves a
// truncated file where a good one was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/invariant.h"

namespace redfinch {

// The calls that make a replacement durable, and in which order; a test puts its own in to watch
// the order or to make one of them fail.
struct DurabilityCalls {
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
// Puts calls in place of the ones the writer makes; returns the ones it made before.
DurabilityCalls SetDurabilityCalls(DurabilityCalls calls);

// A file a run writes: its name, and the message its writer stops with.
struct OutputFile {
  std::string name;
  std::string failureMessage;
};

// Stops, before anything is read or written, when an output names a regular file that one of
// inputs names too (the same device and inode, so a link or a second name counts; "-" is standard
// input): with the output's failure message and " It is the input <name>.", name as given.
// Writing the output would replace the data the run is about to read.
void RefuseInputsAsOutputs(const std::vector<OutputFile>& outputs,
                           const std::vector<std::string>& inputs);

// Buffers what is written and sends it out in large blocks. A regular file (or a name that does
// not exist yet) is written to a temporary beside it and renamed into place by Commit; anything
// else that already exists (a pipe, a terminal) is written directly, and a name that leads to a
// descriptor the process holds (/dev/stdout, /dev/fd/N, the file behind "> results.log") is
// written into that descriptor, so that a file opened for appending keeps what it held. A
// regular file the user may not write (access(W_OK)) is not replaced. A regular file in a folder
// where the temporary may not be made is rewritten in place. A symbolic link is followed where
// the kernel would follow it, and stays a link. The temporary is synced before the rename and the
// folder after it, so that a crash after a successful run finds the new file and never an empty
// one. Any failure to create, write, sync or close stops the program with failureMessage, after
// removing the temporary; so does SIGINT, SIGTERM or SIGHUP.
class FileWriter {
 public:
  FileWriter(const std::string& fileName, std::string failureMessage);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // Room for at least n more bytes; returns where to write them. Advance() says how many were.
  char* Reserve(std::size_t n);
  void Advance(std::size_t n) {
    REDFINCH_ASSERT(n <= buffer_.size() - used_);
    used_ += n;
  }
  void Write(std::string_view text);
  // Writes a large block after what is buffered, straight from where it lies. The block may be
  // written on another thread than the rest, one call at a time.
  void WriteBlock(std::string_view block);
  // Flushes, syncs, closes and renames into place.
  void Commit();

  // Whether other processes may write parts of the file themselves, at offsets after the bytes
  // this writer writes (pwrite), before Commit: a regular file, written to a temporary or in
  // place. A device or a pipe, written straight, takes its bytes in order from this writer alone.
  bool TakesOffsets() const noexcept { return sync_; }
  // The name those processes open: the temporary, or the target rewritten in place.
  const std::string& WritingTo() const noexcept {
    return temporary_.empty() ? target_ : temporary_;
  }

 private:
  // Makes the temporary beside the target; -1 with errno set when it cannot.
  int CreateTemporary();
  // Removes the temporary, if any, and takes it off the record of temporary files.
  void DropTemporary();
  void Flush();
  void WriteAll(const char* data, std::size_t size);
  [[noreturn]] void Fail();

  std::string target_;
  std::string temporary_;  // empty when writing the target directly
  int slot_ = -1;          // the temporary's place on the record of temporary files
  bool sync_ = false;      // a regular file, the temporary or the target rewritten in place
  std::string failureMessage_;
  int fd_ = -1;
  std::string buffer_;
  std::size_t used_ = 0;
  std::int64_t written_ = 0;     // bytes written to the file
  std::int64_t writingOut_ = 0;  // bytes the disk was asked to take already
};

}  // namespace redfinch
