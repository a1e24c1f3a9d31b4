// Builds without the GUI toolkit show progress on stderr only.
#include "kovftp/progress.h"

namespace ql::kovftp {

std::unique_ptr<Progress> MakeWindowProgress(bool) {
  return nullptr;
}

}  // namespace ql::kovftp
