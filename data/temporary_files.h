// Files the process makes for itself and must not leave behind: the temporary an output file is
// written to before it is renamed into place, a spool file. A path on this record is removed if
// the process is stopped by SIGINT, SIGTERM or SIGHUP (which then ends it as it would have ended
// it anyway) or exits while the path is still on it. The record is a fixed table of the process's
// own, apart from the settings, because the signal handler can reach nothing else: it reads the
// table without locks or allocation, and never throws.
#pragma once

namespace redfinch {

// How many paths the record holds at once.
inline constexpr int kMaxTemporaryFiles = 16;

// Puts a copy of path on the record; call it before the file is made, so that no moment is left
// where the file exists and a signal would leave it. Returns the slot to give
// UnregisterTemporaryFile, or -1 when the record is full or the path too long (the file then is
// not removed for the process). Thread-safe.
int RegisterTemporaryFile(const char* path);

// Takes the slot off the record, once the file is renamed or removed; -1 does nothing.
void UnregisterTemporaryFile(int slot);

}  // namespace redfinch
