// An input file: a data file as every pass of a mode reads it, one record made at the first look
// when the mode starts and handed to each pass by reference. Every pass must see the same bytes:
// a pipe can be read only once, so it is read into a spool file first, and a regular file is
// watched, so that a pass that finds it changed stops instead of mixing two files into one model.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "data/file_info.h"

namespace redfinch {

// What a file was at a look: a later look that differs in any of these saw another file, or this
// one changed (replaced, grown, cut or written to).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  // The identity of the open file fd; none when it cannot be looked at.
  static std::optional<FileIdentity> Of(int fd);
  bool operator==(const FileIdentity& other) const noexcept {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

struct InputFile {
  std::string path;       // the name the passes open: the file itself, or its spool
  std::string shownName;  // the name messages give: the user's, for a spool too
  FileInfo info;          // the first look (at the spool, for a spooled input)
  // A watched file's identity at the first look; none for a file that is not watched. A reader
  // that finds another file at path stops with "Couldn't read file (<shownName>).".
  std::optional<FileIdentity> identity;
  std::optional<std::int64_t> lineCount;  // the first count of all its lines, once there is one
};

// How a mode reads an input.
enum class Reading {
  // In several passes: a pipe, a FIFO, a terminal or standard input (a lone "-") is read once to
  // its end into a spool file, and a regular or compressed file (a spool too) is watched.
  kInPasses,
  // In one pass: a stream is read as it comes, a regular or compressed file is watched.
  kOnce,
  // As found, neither spooled nor watched: a file whose reader makes checks of its own (a model
  // file).
  kAsFound,
};

// The input file that name is, from one look at it (ProbeFile), read as reading says. A file that
// does not open, or a directory, comes back as it is, for the passes' own messages. A spool is
// made in $TMPDIR (/tmp when unset), mode 0600, and removed at exit (temporary_files.h); a
// compressed stream is spooled as it is. Stops with "Couldn't read file (<name>)." when a stream
// cannot be read to its end, and with "Couldn't read file (<name>): its copy in <dir> could not be
// written." when the spool cannot (a full disk).
InputFile InputFileFor(const std::string& name, Reading reading);

// Keeps lines as the first count of all of a watched input's lines; a later count that differs
// stops with "Couldn't read file (<shownName>).". An input that is not watched is not looked at.
void KeepLineCount(InputFile& input, std::int64_t lines);

}  // namespace redfinch
