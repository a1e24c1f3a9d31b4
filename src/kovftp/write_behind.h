// Getting a download's bytes on their way to the disk while the rest still arrives. The
// download is flushed before it takes its name (a power cut must never leave a file of that
// name without its bytes); started early, the write-out runs beside the transfer and that
// flush waits for the last few megabytes only, not for the whole file. One file per
// platform (write_behind-posix.cpp, write_behind-win32.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

namespace ql::kovftp {

/// Asks the system to start writing out bytes [from, from + length) of the open file, without
/// waiting for them. Best effort: where the system has no such call, or refuses, nothing
/// happens (the flush before the rename still waits for every byte). The file's own buffer
/// must have been flushed.
void StartWriteOut(std::FILE* file, std::int64_t from, std::int64_t length);

}  // namespace ql::kovftp
