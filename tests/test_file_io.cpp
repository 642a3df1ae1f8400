// The file layer's output files: written under a temporary name beside the
// final one and renamed over it only on Commit, removed when abandoned,
// permission bits kept, links replaced rather than followed, devices written
// in place, and names checked against the directory's limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"
#include "base/file_io.h"

namespace {

using edgeseg::CheckCreatableName;
using edgeseg::OutputFile;
using edgeseg::WriteAll;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void Write(OutputFile& file, const std::string& text) { WriteAll(file.fd(), text.data(), text.size(), file.path()); }

TEST(OutputFile, AppearsUnderItsNameOnlyOnCommit) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  WriteFile(path, "earlier result");
  {
    OutputFile file(path);
    const std::string temporary = file.temporaryPath();
    // ".out.txt." and six letters or digits, beside the final name.
    ASSERT_EQ(temporary.size(), path.size() + 8);
    EXPECT_EQ(temporary.substr(0, temporary.size() - 6), dir / ".out.txt.");
    Write(file, "new");
    EXPECT_EQ(ReadFile(path), "earlier result");
    EXPECT_EQ(ReadFile(temporary), "new");
    file.Commit();
    EXPECT_FALSE(std::filesystem::exists(temporary));
  }
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"out.txt"});
}

TEST(OutputFile, AbandonedFileLeavesNothingAndTheEarlierFileStays) {
  TempDir dir;
  WriteFile(dir / "kept", "earlier result");
  {
    OutputFile kept(dir / "kept");
    Write(kept, "partial");
    OutputFile fresh(dir / "fresh");
    Write(fresh, "partial");
    EXPECT_EQ(Names(dir).size(), 3u);
  }
  EXPECT_EQ(Names(dir), std::vector<std::string>{"kept"});
  EXPECT_EQ(ReadFile(dir / "kept"), "earlier result");
}

TEST(OutputFile, PermissionBitsOfTheReplacedFileOrTheUmask) {
  TempDir dir;
  WriteFile(dir / "private", "x");
  ::chmod((dir / "private").c_str(), 0640);
  WriteFile(dir / "executable", "x");
  ::chmod((dir / "executable").c_str(), 0751);
  const mode_t saved = ::umask(027);
  for (const char* name : {"private", "executable", "new"}) {
    OutputFile file(dir / name);
    file.Commit();
  }
  ::umask(saved);
  EXPECT_EQ(Mode(dir / "private"), 0640u);
  EXPECT_EQ(Mode(dir / "executable"), 0751u);
  EXPECT_EQ(Mode(dir / "new"), 0640u);  // 0666 less the umask 027
}

TEST(OutputFile, LinksAreReplacedUnlessTheyLeadToADevice) {
  TempDir dir;
  WriteFile(dir / "target", "not to be touched");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_symlink("/dev/null", dir / "null");
  for (const char* name : {"link", "dangling", "null"}) {
    OutputFile file(dir / name);
    Write(file, "labels");
    file.Commit();
  }
  EXPECT_EQ(ReadFile(dir / "target"), "not to be touched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(ReadFile(dir / "link"), "labels");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "dangling"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "null"));  // written through, in place
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"dangling", "link", "null", "target"}));
}

TEST(OutputFile, DevicesAreWrittenInPlaceAndDirectoriesRefused) {
  OutputFile null("/dev/null");
  EXPECT_TRUE(null.temporaryPath().empty());
  Write(null, "discarded");
  null.Commit();

  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  try {
    OutputFile file(dir / "sub");
    ADD_FAILURE() << "a directory was opened for writing";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

TEST(OutputFile, NamesUpToTheDirectoryLimit) {
  TempDir dir;
  const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 8);
  const std::string longest(static_cast<size_t>(limit), 'n');
  // The temporary name is cut to the limit, and the final name still works.
  {
    OutputFile file(dir / longest);
    EXPECT_EQ(std::filesystem::path(file.temporaryPath()).filename().string().size(), static_cast<size_t>(limit));
    Write(file, "at the limit");
    file.Commit();
  }
  EXPECT_EQ(ReadFile(dir / longest), "at the limit");

  const struct {
    const char* name;
    std::string path;
    bool fits;
  } cases[] = {
      {"name at the limit", dir / longest, true},
      {"name one over the limit", dir / (longest + "x"), false},
      {"path of PATH_MAX bytes", std::string(PATH_MAX - 2, '/') + "ab", false},
      {"name in a missing directory", dir / "missing/out", true},  // refused later, on creation
  };
  for (const auto& c : cases) {
    try {
      CheckCreatableName(c.path);
      EXPECT_TRUE(c.fits) << c.name;
    } catch (const std::system_error& e) {
      EXPECT_FALSE(c.fits) << c.name;
      EXPECT_EQ(e.code().value(), ENAMETOOLONG) << c.name;
    }
  }
}

}  // namespace
