// A small program for the tests that start programs: what it does is said on its command
// line, so the same tests run on every platform without a shell.
//
//   qltest_child [--hold FILE] [--mark FILE] [--wait-for FILE] [--sleep MS] [--write FILE]
//                [--echo] [--exit N] [WORD...]
//     in the order given: keeps FILE open until it ends (--hold: as a program in use keeps a
//     file, which on Windows then cannot be replaced), creates FILE (--mark), waits until
//     FILE exists (at most 30 s), sleeps; then writes the WORDs joined with "|" and a
//     line feed to FILE, with --echo writes "WORDS<" and all of its standard input to its
//     standard output, and exits with N (0 by default);
//   qltest_child
//     with no argument at all (a program the setup run starts as it is): sleeps 200 ms so
//     that a caller that does not wait would be caught, then appends its own path and a line
//     feed to the file named by QLTEST_CHILD_RECORD;
//   qltest_child WORD...
//     when the first word is no option (a text viewer given a file): appends each WORD and a
//     line feed to the file named by QLTEST_CHILD_RECORD.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"

namespace {

void Pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int Record(const std::vector<std::string>& lines) {
  std::string record = ql::env::Get("QLTEST_CHILD_RECORD");
  if (record.empty()) return 2;
  std::ofstream out(record, std::ios::binary | std::ios::app);
  for (const std::string& line : lines) out << line << '\n';
  return out ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    Pause(200);
    return Record({ql::env::RunningProgramPath()});
  }
  if (std::string(argv[1]).rfind("--", 0) != 0) return Record({argv + 1, argv + argc});
  std::string write;
  int code = 0;
  std::string words;
  bool first = true;
  bool echo = false;
  std::vector<std::ifstream> held;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--wait-for" && hasValue) {
      std::string file = argv[++i];
      for (int waited = 0; waited < 30000 && !std::filesystem::exists(file); waited += 20) {
        Pause(20);
      }
    } else if (arg == "--sleep" && hasValue) {
      Pause(std::atoi(argv[++i]));
    } else if (arg == "--write" && hasValue) {
      write = argv[++i];
    } else if (arg == "--hold" && hasValue) {
      held.emplace_back(argv[++i], std::ios::binary);
      if (!held.back()) return 2;
    } else if (arg == "--mark" && hasValue) {
      std::ofstream mark(argv[++i], std::ios::binary);
      if (!mark) return 2;
    } else if (arg == "--echo") {
      echo = true;
    } else if (arg == "--exit" && hasValue) {
      code = std::atoi(argv[++i]);
    } else {
      words += (first ? "" : "|") + arg;
      first = false;
    }
  }
  if (!write.empty()) {
    std::ofstream out(write, std::ios::binary | std::ios::trunc);
    out << words << '\n';
    if (!out) return 2;
  }
  if (echo && !ql::process::WriteStandardOutput(words + "<" + ql::process::ReadStandardInput())) {
    return 2;
  }
  return code;
}
