#include "kovftp/write_behind.h"

namespace ql::kovftp {

void StartWriteOut(std::FILE*, std::int64_t, std::int64_t) {
  // The system's lazy writer writes a file out on its own; FlushFileBuffers before the
  // rename waits for what is left.
}

}  // namespace ql::kovftp
