#include <fcntl.h>

#include "kovftp/write_behind.h"

namespace ql::kovftp {

void StartWriteOut(std::FILE* file, std::int64_t from, std::int64_t length) {
  // Starts write-out of the dirty pages in the range and returns; it guarantees nothing
  // about durability, which the fsync before the rename gives.
  (void)::sync_file_range(::fileno(file), static_cast<off_t>(from), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

}  // namespace ql::kovftp
