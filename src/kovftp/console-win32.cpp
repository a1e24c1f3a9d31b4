// kovftp.exe is a GUI program, so that the wizard's run shows the progress window and no
// console window beside it. Started from a command prompt without its output redirected, it
// would have nowhere to say why a file failed; it then writes to that prompt's console.
#include "platform/win32.h"

namespace {

struct ParentConsole {
  ParentConsole() { ql::win32::UseParentConsole(); }
};

// Before main(), so that even a mistake in the call is told.
const ParentConsole parentConsole;

}  // namespace
