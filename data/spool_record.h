// The temporary files the program made and must not leave behind: each is removed at exit, the
// exit of a fatal error included. The record is fixed storage that is only written and unlinked,
// so that a signal handler can remove the files too.
#pragma once

namespace redfinch {

// Keeps path for removal at exit; a path beyond the record's room or length is removed at once
// instead, so that no file outlives the run unseen. Returns false then.
bool RecordSpool(const char* path) noexcept;

// Unlinks every recorded path and forgets it. Uses nothing but unlink.
void RemoveSpools() noexcept;

}  // namespace redfinch
