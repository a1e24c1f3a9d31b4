/*
 * Gives tests a run context, writes files into the sandbox's program folder, and reads back what a
 * run left behind, either as log lines or as a snapshot of a product folder that can be compared
 * with another one.
 */
#include "testing/workstation.h"

#include <filesystem>

#include "checks/check_required.h"
#include "formats/text.h"
#include "platform/fs.h"

namespace ql::testing {

std::unique_ptr<RunContext> Workstation::NewRun() {
  auto run = std::make_unique<RunContext>(ui, clock, App());
  run->settings.ProgramFolder = program + fs::kPathSep;
  return run;
}

std::string Workstation::LogText() const {
  return box.Read("temp/QLSTEP1.LOG");
}

std::vector<std::string> Workstation::LogLines() const {
  std::string text = LogText();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An empty log gives no lines, and a closing CR LF adds no empty one. For "a\r\nb" start goes 0,
  // 3, 6, and 6 is past the size of 4, which ends the loop.
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string Workstation::WriteProgramFile(const std::string& name, const std::string& bytes) const {
  return box.Write("program/" + name, bytes);
}

std::string Workstation::WriteProgramSettings(const std::string& bytes,
                                              const std::string& name) const {
  const std::string path = WriteProgramFile(name, bytes);
  fs::MakeOwnerOnly(path);
  return path;
}

ProductSnapshot TakeProductSnapshot(const std::string& product) {
  namespace stdfs = std::filesystem;
  ProductSnapshot snap;
  for (auto it = stdfs::recursive_directory_iterator(product);
       it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), product).string();
    if (rel.rfind("UPDATE", 0) == 0) {
      // The prefix test would drop the entries below it one by one anyway; this saves walking
      // them.
      it.disable_recursion_pending();
      continue;
    }
    const std::string path = it->path().string();
    snap[rel] = {fs::ReadFileOrThrow(path), PermissionsOf(path)};
  }
  return snap;
}

}  // namespace ql::testing
