// kovftp_bench [MIB_PER_FILE [FILES [ROUNDS]]] [--window]
//
// Downloads FILES files of MIB_PER_FILE MiB (default 7 x 64) from tools/ftpserver.py on a
// loopback port, once with the curl command line and once with kovftp, ROUNDS times each
// (default 3), and prints the best time of each, their ratio and kovftp's peak memory.
// kovftp should stay within 15% of the curl command line and well under 40 MB.
// Without --window, kovftp runs without a display and shows its progress on stderr.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ftp_server.h"
#include "testing/sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using namespace ql::testing;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pw";

// The child's peak memory as the system reports it counts the memory its parent had when
// it was started, so the bench keeps its own small: files are made and compared in pieces.
constexpr std::size_t kPiece = 1024 * 1024;

void MakeFile(const std::string& path, std::size_t mib, unsigned seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < mib; ++i) {
    std::string piece = TestBytes(kPiece, seed * 100000u + static_cast<unsigned>(i));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  std::string pa(kPiece, '\0');
  std::string pb(kPiece, '\0');
  while (fa && fb) {
    fa.read(pa.data(), static_cast<std::streamsize>(pa.size()));
    fb.read(pb.data(), static_cast<std::streamsize>(pb.size()));
    if (fa.gcount() != fb.gcount() || pa.compare(0, static_cast<std::size_t>(fa.gcount()), pb, 0,
                                                 static_cast<std::size_t>(fb.gcount())) != 0) {
      return false;
    }
  }
  return fa.eof() && fb.eof();
}

void ClearFolder(const std::string& folder) {
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> numbers;
  bool window = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--window") {
      window = true;
    } else {
      numbers.push_back(a);
    }
  }
  const std::size_t mib = !numbers.empty() ? std::stoul(numbers[0]) : 64;
  const int files = numbers.size() > 1 ? std::stoi(numbers[1]) : 7;
  const int rounds = numbers.size() > 2 ? std::stoi(numbers[2]) : 3;

  ql::testing::Sandbox sandbox;
  sandbox.MakeDir("srv/VAZ22/STEP1");
  sandbox.MakeDir("prog");
  sandbox.MakeDir("run");
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back("FILE" + std::to_string(i) + ".BIN");
    MakeFile(sandbox.Path("srv/VAZ22/STEP1/" + names.back()), mib, static_cast<unsigned>(i));
  }
  FtpServerProcess server(sandbox.Path("srv"), kUser, kPassword, sandbox.Path("run/server.log"),
                          {"--quiet"});
  const std::string base = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/VAZ22/STEP1/";

  const std::string program = sandbox.Path("prog/kovftp");
  stdfs::copy_file(KOVFTP_PATH, program);
  sandbox.Write("prog/kovftp.ini", "[Bench]\r\nFTPServer=127.0.0.1\r\nFTPUser=" +
                                       std::string(kUser) + "\r\nFTPPassword=" + kPassword +
                                       "\r\nFTPDestDir=\\VAZ22\\STEP1\r\nFTPPassive=TRUE\r\n"
                                       "FTPBinary=TRUE\r\nFTPProxy=\r\nFTPPortNo=" +
                                       std::to_string(server.port()) + "\r\n");
  std::string script;
  std::vector<std::string> curlArgs = {"/usr/bin/curl", "-sS", "-u",
                                       std::string(kUser) + ":" + kPassword};
  for (const std::string& name : names) {
    script += sandbox.Path("out/" + name) + ";/" + name + "\r\n";
    curlArgs.push_back(base + name);
    curlArgs.emplace_back("-o");
    curlArgs.push_back(sandbox.Path("out/" + name));
  }
  std::string scriptPath = sandbox.Write("run/script.txt", script);
  EnvChanges env;
  if (!window) env["DISPLAY"] = std::nullopt;

  double bestCurl = 1e9;
  double bestKovftp = 1e9;
  long rss = 0;
  for (int round = 1; round <= rounds; ++round) {
    ClearFolder(sandbox.Path("out"));
    ChildResult c = Run(curlArgs, {}, sandbox.Path("run"), std::chrono::seconds(600));
    if (c.exitCode != 0) {
      std::fprintf(stderr, "curl failed: %s\n", c.err.c_str());
      return 1;
    }
    ClearFolder(sandbox.Path("out"));
    ChildResult k = Run({program, "Bench;" + scriptPath + ";GET"}, env, sandbox.Path("run"),
                        std::chrono::seconds(600));
    if (k.exitCode != 0) {
      std::fprintf(stderr, "kovftp failed: %s\n", k.err.c_str());
      return 1;
    }
    if (!SameFiles(sandbox.Path("out/" + names.back()),
                   sandbox.Path("srv/VAZ22/STEP1/" + names.back()))) {
      std::fprintf(stderr, "kovftp's copy differs from the server's file\n");
      return 1;
    }
    std::printf("round %d: curl %.3f s, kovftp %.3f s, kovftp peak memory %.1f MiB\n", round,
                c.elapsed.count(), k.elapsed.count(), static_cast<double>(k.maxRssKiB) / 1024.0);
    bestCurl = std::min(bestCurl, c.elapsed.count());
    bestKovftp = std::min(bestKovftp, k.elapsed.count());
    rss = std::max(rss, k.maxRssKiB);
  }
  double ratio = bestKovftp / bestCurl;
  std::printf("%d x %zu MiB: curl %.3f s, kovftp %.3f s (%.1f%% of curl), peak memory %.1f MiB\n",
              files, mib, bestCurl, bestKovftp, ratio * 100.0, static_cast<double>(rss) / 1024.0);
  bool ok = ratio <= 1.15 && rss < 40 * 1024;
  std::printf("%s\n", ok ? "within the goal (<= 115%, < 40 MiB)" : "OUTSIDE the goal");
  return ok ? 0 : 1;
}
