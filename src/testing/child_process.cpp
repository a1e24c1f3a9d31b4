/*
 * Reads a child's stdout and stderr back from their files as the last step of Wait(); a file
 * opened for appending comes back whole, earlier text included.
 */
#include "testing/child_process.h"

#include <fstream>
#include <iterator>

namespace ql::testing {

void ChildProcess::CaptureOutput(ChildResult& result) const {
  auto captured = [](const Stream& s) {
    if (s.kind != Stream::Kind::kWriteFile && s.kind != Stream::Kind::kAppendFile)
      return std::string();
    std::ifstream in(s.path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  result.out = captured(io_.out);
  result.err = captured(io_.err);
}

}  // namespace ql::testing
