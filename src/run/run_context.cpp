#include "run/run_context.h"

#include "formats/text.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace ql {

std::string AppInfo::ProgramName() const {
  return UCase(exeName);
}

AppInfo AppInfo::Current() {
  std::string path = env::RunningProgramPath();
  std::string file = fs::BaseName(path);
  std::size_t dot = file.rfind('.');
  if (dot != std::string::npos && dot > 0) file.erase(dot);
  return AppInfo{fs::DirName(path), file};
}

}  // namespace ql
