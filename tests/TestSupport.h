// Shared test helpers: a temporary directory that removes itself, whole-file
// reads and writes, and running the built edgeseg program.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Sanitized builds of the tests: AddressSanitizer and ThreadSanitizer reserve
// more address space than a ulimit -v leaves and run large inputs many times
// slower, so the cases that need either say so.
#if defined(__SANITIZE_ADDRESS__)
#define EDGESEG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EDGESEG_TEST_ASAN 1
#endif
#endif
#ifndef EDGESEG_TEST_ASAN
#define EDGESEG_TEST_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#define EDGESEG_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EDGESEG_TEST_TSAN 1
#endif
#endif
#ifndef EDGESEG_TEST_TSAN
#define EDGESEG_TEST_TSAN 0
#endif
// A cross-build's tests start the program through the emulator (qemu-user)
// that runs the tests themselves; empty for a native build.
#ifndef EDGESEG_EMULATOR
#define EDGESEG_EMULATOR ""
#endif

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "edgeseg-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

struct RunResult {
  int status = -1000;  // exit status as a shell sees it (0..255)
  std::string out;     // everything the program wrote on standard output
  std::string err;     // and on standard error
};

// Runs the built program with the given arguments inside dir. `prefix` is put
// before the command (for example a ulimit).
inline RunResult RunEdgeseg(const TempDir& dir, const std::vector<std::string>& args, const std::string& prefix = "") {
  // Built by appending only: g++ 12 warns falsely (-Wrestrict) on
  // "literal" + std::string temporaries.
  const std::string outPath = dir / ".stdout";
  const std::string errPath = dir / ".stderr";
  std::string cmd = "cd ";
  cmd += Quote(dir.path().string());
  cmd += " && ";
  cmd += prefix;
  if (EDGESEG_EMULATOR[0] != 0) {
    cmd += Quote(EDGESEG_EMULATOR);
    cmd += ' ';
  }
  cmd += Quote(EDGESEG_BINARY);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += Quote(a);
  }
  cmd += " > ";
  cmd += Quote(outPath);
  cmd += " 2> ";
  cmd += Quote(errPath);
  std::string shell = "/bin/sh -c ";
  shell += Quote(cmd);
  const int raw = std::system(shell.c_str());
  RunResult result;
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return result;
}

}  // namespace testsupport
