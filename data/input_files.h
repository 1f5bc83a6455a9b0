// The data files a mode reads in more than one pass. Every pass must see the same bytes: a pipe
// can be read only once, so it is read into a spool file first, and a regular file is watched, so
// that a pass that finds it changed stops instead of mixing two files into one model.
#pragma once

#include <cstdint>
#include <string>

namespace redfinch {

// The name every pass of a mode reads fileName by. A regular file is itself, and what it is
// (device, inode, size, modification time) is kept from this first look on: a later reader that
// finds anything else at that name stops with "Couldn't read file (<name>).". Anything else that
// opens (a pipe, a FIFO, a terminal, and standard input, named by a lone "-") is read once to its
// end into a spool file in $TMPDIR (/tmp when unset), mode 0600, removed at exit; the spool is the
// name to read, and the same fileName gives the same spool. A file that does not open, or a
// directory, comes back as it is, for the passes' own messages. Stops with "Couldn't read file
// (<name>)." when fileName cannot be read to its end, and with "Couldn't read file (<name>): its
// copy in <dir> could not be written." when the spool cannot (a full disk). A compressed file or
// stream is kept, or spooled, as it is.
std::string FileToRead(const std::string& fileName);

// The name messages give for a file a pass reads: the user's name for a spool, else fileName.
std::string ShownName(const std::string& fileName);

// The handle of fileName's kept identity for CheckWatchedFile, or -1 when it is not kept.
int WatchedFileOf(const std::string& fileName);

// Stops with "Couldn't read file (<name>)." when the open file fd is no longer the file kept
// under handle kept: replaced, grown, cut or written to since the first look.
void CheckWatchedFile(int kept, int fd);

// The first count of a kept file's lines is kept; a later count that differs stops as
// CheckWatchedFile does. Files that are not kept are not looked at.
void CheckWatchedLineCount(const std::string& fileName, std::int64_t lines);

}  // namespace redfinch
