// The file layer's output files: written apart from the final name (unnamed
// where the file system allows, else under a temporary name beside it) and
// renamed over it only on Commit, removed when abandoned, created with the
// permission bits they end with, links replaced rather than followed, devices
// written in place only where allowed, names checked against the directory's
// limit; and sets of files that are put in place together or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "base/file_io.h"

namespace {

using edgeseg::CheckCreatableName;
using edgeseg::OutputFile;
using edgeseg::OutputRules;
using edgeseg::OutputSet;
using edgeseg::WriteAll;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
std::vector<std::string> Names(const TempDir& dir) { return Names(dir.path()); }

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void Write(OutputFile& file, const std::string& text) { WriteAll(file.fd(), text.data(), text.size(), file.path()); }

// The errno of what fn raises as std::system_error, or 0.
template <typename Fn>
int ErrorOf(const Fn& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

// Both kinds of temporary file: unnamed (O_TMPFILE) and named from the start.
struct TemporaryKind {
  const char* name;
  bool unnamed;
};
constexpr TemporaryKind kKinds[] = {{"unnamed", true}, {"named", false}};

OutputRules Rules(const TemporaryKind& kind) {
  OutputRules rules;
  rules.unnamedTemporary = kind.unnamed;
  return rules;
}

TEST(OutputFile, AppearsUnderItsNameOnlyOnCommit) {
  for (const TemporaryKind& kind : kKinds) {
    TempDir dir;
    const std::string path = dir / "out.txt";
    WriteFile(path, "earlier result");
    {
      OutputFile file(path, Rules(kind));
      const std::string temporary = file.temporaryPath();
      if (kind.unnamed) {
        // Nothing in the directory carries it while it is written.
        EXPECT_EQ(temporary, "") << kind.name;
        EXPECT_EQ(Names(dir), std::vector<std::string>{"out.txt"}) << kind.name;
      } else {
        // ".out.txt." and six letters or digits, beside the final name.
        ASSERT_EQ(temporary.size(), path.size() + 8) << kind.name;
        EXPECT_EQ(temporary.substr(0, temporary.size() - 6), dir / ".out.txt.") << kind.name;
      }
      Write(file, "new");
      if (!kind.unnamed) {
        EXPECT_EQ(ReadFile(temporary), "new");
      }
      EXPECT_EQ(ReadFile(path), "earlier result") << kind.name;
      file.Commit();
      EXPECT_EQ(file.temporaryPath(), "") << kind.name;
    }
    EXPECT_EQ(ReadFile(path), "new") << kind.name;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"out.txt"}) << kind.name;
  }
}

TEST(OutputFile, AbandonedFileLeavesNothingAndTheEarlierFileStays) {
  for (const TemporaryKind& kind : kKinds) {
    TempDir dir;
    WriteFile(dir / "kept", "earlier result");
    {
      OutputFile kept(dir / "kept", Rules(kind));
      Write(kept, "partial");
      OutputFile fresh(dir / "fresh", Rules(kind));
      Write(fresh, "partial");
      EXPECT_EQ(Names(dir).size(), kind.unnamed ? 1u : 3u) << kind.name;
    }
    EXPECT_EQ(Names(dir), std::vector<std::string>{"kept"}) << kind.name;
    EXPECT_EQ(ReadFile(dir / "kept"), "earlier result") << kind.name;
  }
}

TEST(OutputFile, CreatedWithThePermissionBitsItEndsWith) {
  const struct {
    const char* name;
    unsigned earlier;  // bits of the file replaced, 0 for none
    bool othersFile;   // the replaced file belongs to another user
    unsigned expected;
  } cases[] = {
      {"private file", 0600, false, 0600},
      {"group-readable file", 0640, false, 0640},
      {"executable file", 0751, false, 0751},
      {"new file: 0666 less the umask 027", 0, false, 0640},
      {"another user's open file: bits not copied", 0666, true, 0640},
  };
  for (const TemporaryKind& kind : kKinds) {
    for (const auto& c : cases) {
      if (c.othersFile && ::geteuid() != 0) continue;  // only root can make another user's file
      TempDir dir;
      const std::string path = dir / "out";
      if (c.earlier != 0) {
        WriteFile(path, "x");
        ASSERT_EQ(::chmod(path.c_str(), c.earlier), 0);
        if (c.othersFile) {
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
      }
      const mode_t saved = ::umask(027);
      {
        OutputFile file(path, Rules(kind));
        // Already while it is written: a reader that opens the file then
        // keeps what the bits allowed at the open.
        struct stat st {};
        ASSERT_EQ(::fstat(file.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << kind.name << ", " << c.name;
        file.Commit();
      }
      ::umask(saved);
      EXPECT_EQ(Mode(path), c.expected) << kind.name << ", " << c.name;
    }
  }
}

TEST(OutputFile, LinksAreReplacedNeverFollowed) {
  TempDir dir;
  WriteFile(dir / "target", "not to be touched");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  std::filesystem::create_symlink("/dev/null", dir / "null");
  std::filesystem::create_symlink(dir / "sub", dir / "linkToDirectory");
  const struct {
    const char* name;
    int error;  // 0: replaced by the file
  } cases[] = {
      {"link", 0},
      {"dangling", 0},
      {"null", EINVAL},             // a device reached through a link is never written
      {"linkToDirectory", EISDIR},  // nor a directory
  };
  for (const auto& c : cases) {
    const int error = ErrorOf([&] {
      OutputFile file(dir / c.name);
      Write(file, "labels");
      file.Commit();
    });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(std::filesystem::is_symlink(dir / c.name), c.error != 0) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(ReadFile(dir / c.name), "labels") << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir / "target"), "not to be touched");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"dangling", "link", "linkToDirectory", "null", "sub", "target"}));
}

TEST(OutputFile, DevicesAndFifosInPlaceOnlyWhereAllowedAndNeverWaitedFor) {
  OutputFile null("/dev/null");
  EXPECT_TRUE(null.inPlace());
  EXPECT_TRUE(null.temporaryPath().empty());
  Write(null, "discarded");
  null.Commit();

  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  OutputRules replaceOnly;
  replaceOnly.inPlaceAllowed = false;
  const struct {
    const char* name;
    std::string path;
    OutputRules rules;
    int error;
  } cases[] = {
      {"a directory", dir / "sub", {}, EISDIR},
      {"a device where none may be", "/dev/null", replaceOnly, EINVAL},
      {"a FIFO where none may be", dir / "fifo", replaceOnly, EINVAL},
      {"a FIFO without a reader", dir / "fifo", {}, ENXIO},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorOf([&] { OutputFile file(c.path, c.rules); }), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
}

TEST(OutputFile, NamesUpToTheDirectoryLimit) {
  TempDir dir;
  const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 8);
  const std::string longest(static_cast<size_t>(limit), 'n');
  // The temporary name is cut to the limit, and the final name still works.
  for (const TemporaryKind& kind : kKinds) {
    OutputFile file(dir / longest, Rules(kind));
    if (!kind.unnamed) {
      EXPECT_EQ(std::filesystem::path(file.temporaryPath()).filename().string().size(), static_cast<size_t>(limit));
    }
    Write(file, kind.name);
    file.Commit();
    EXPECT_EQ(ReadFile(dir / longest), kind.name);
  }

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

const std::string kSetNames[] = {"out", "out_In.bmp", "out_Reg.bmp", "out_Grad.bmp"};

// The four names of a set in dir, each holding `prefix` and its name.
void WriteSet(const TempDir& dir, const std::string& prefix) {
  for (const std::string& name : kSetNames) WriteFile(dir / name, prefix + name);
}

// True when all four names hold what WriteSet(prefix) wrote.
bool HoldsSet(const TempDir& dir, const std::string& prefix) {
  for (const std::string& name : kSetNames) {
    if (ReadFile(dir / name) != prefix + name) return false;
  }
  return true;
}

std::vector<std::string> SetPaths(const TempDir& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : kSetNames) paths.push_back(dir / name);
  return paths;
}

// Writes prefix + name into every file of the set.
void Fill(OutputSet& set, const std::string& prefix) {
  for (std::size_t i = 0; i < set.size(); ++i) Write(set[i], prefix + kSetNames[i]);
}

TEST(OutputSet, AllNewOrNone) {
  for (const TemporaryKind& kind : kKinds) {
    for (const bool earlier : {true, false}) {
      TempDir dir;
      if (earlier) WriteSet(dir, "earlier ");
      const std::vector<std::string> before = Names(dir);
      const auto paths = SetPaths(dir);
      {
        OutputSet abandoned(paths.data(), paths.size(), Rules(kind));
        Fill(abandoned, "abandoned ");
      }
      EXPECT_EQ(Names(dir), before) << kind.name;
      if (earlier) {
        EXPECT_TRUE(HoldsSet(dir, "earlier ")) << kind.name;
      }

      OutputSet set(paths.data(), paths.size(), Rules(kind));
      Fill(set, "new ");
      set.Commit();
      EXPECT_TRUE(HoldsSet(dir, "new ")) << kind.name;
      EXPECT_EQ(Names(dir), (std::vector<std::string>{"out", "out_Grad.bmp", "out_In.bmp", "out_Reg.bmp"}));
    }
  }
}

// A name that cannot take its file refuses the set before anything is
// created; one blocked after the files were made refuses it at Commit, before
// any earlier file is replaced.
TEST(OutputSet, BlockedNameAtAnyOfTheFourKeepsTheEarlierSet) {
  for (const TemporaryKind& kind : kKinds) {
    for (std::size_t blocked = 0; blocked < 4; ++blocked) {
      for (const bool late : {false, true}) {
        TempDir dir;
        WriteSet(dir, "earlier ");
        const auto paths = SetPaths(dir);
        auto block = [&] {
          std::filesystem::remove(paths[blocked]);
          std::filesystem::create_directory(paths[blocked]);
        };
        const int error = ErrorOf([&] {
          if (!late) block();
          OutputSet set(paths.data(), paths.size(), Rules(kind));
          Fill(set, "new ");
          if (late) block();
          set.Commit();
        });
        const std::string name = std::string(kind.name) + ", " + kSetNames[blocked] + (late ? " at Commit" : "");
        EXPECT_EQ(error, EISDIR) << name;
        EXPECT_TRUE(std::filesystem::is_directory(paths[blocked])) << name;
        for (std::size_t i = 0; i < 4; ++i) {
          if (i != blocked) {
            EXPECT_EQ(ReadFile(paths[i]), "earlier " + kSetNames[i]) << name << ": " << kSetNames[i];
          }
        }
        EXPECT_EQ(Names(dir).size(), 4u) << name;  // no temporary file left
      }
    }
  }
}

TEST(OutputSet, OnlyTheFirstNameMayBeWrittenInPlace) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "out_Reg.bmp").c_str(), 0600), 0);
  const auto paths = SetPaths(dir);
  EXPECT_EQ(ErrorOf([&] { OutputSet set(paths.data(), paths.size()); }), EINVAL);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"out_Reg.bmp"});

  const std::string withDevice[] = {"/dev/null", dir / "null_In.bmp"};
  OutputSet set(withDevice, 2);
  EXPECT_TRUE(set[0].inPlace());
  Fill(set, "new ");
  set.Commit();
  EXPECT_EQ(ReadFile(dir / "null_In.bmp"), "new out_In.bmp");
}

// The renames wait for the directory's lock, so sets committed at once into
// the same names never interleave: while another holder keeps the lock,
// nothing changes at the names; once it lets go, the whole set arrives.
TEST(OutputSet, RenamesWaitForTheDirectoryLock) {
  for (const TemporaryKind& kind : kKinds) {
    TempDir dir;
    WriteSet(dir, "earlier ");
    const auto paths = SetPaths(dir);
    const int lock = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    OutputSet set(paths.data(), paths.size(), Rules(kind));
    Fill(set, "new ");
    int error = -1;
    std::thread committer([&] { error = ErrorOf([&] { set.Commit(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(HoldsSet(dir, "earlier ")) << kind.name;
    ::close(lock);
    committer.join();
    EXPECT_EQ(error, 0) << kind.name;
    EXPECT_TRUE(HoldsSet(dir, "new ")) << kind.name;
    EXPECT_EQ(Names(dir).size(), 4u) << kind.name;
  }
}

// The directory of the names is the one opened when the set was made: a
// directory on the path swapped for a link to another one since then changes
// nothing, and the other directory's files of the same names stay as they
// were.
TEST(OutputSet, CommitsIntoTheDirectoryOpenedWhenMade) {
  for (const TemporaryKind& kind : kKinds) {
    for (const bool earlier : {true, false}) {
      TempDir dir;
      std::filesystem::create_directory(dir / "results");
      std::filesystem::create_directory(dir / "victim");
      std::vector<std::string> paths;
      for (const std::string& name : kSetNames) {
        paths.push_back(dir / ("results/" + name));
        if (earlier) WriteFile(dir / ("results/" + name), "earlier " + name);
        WriteFile(dir / ("victim/" + name), "victim " + name);
      }
      OutputSet set(paths.data(), paths.size(), Rules(kind));
      Fill(set, "new ");
      std::filesystem::rename(dir / "results", dir / "results.real");
      std::filesystem::create_directory_symlink(dir / "victim", dir / "results");
      set.Commit();
      EXPECT_TRUE(set.warnings().empty()) << kind.name;
      for (const std::string& name : kSetNames) {
        EXPECT_EQ(ReadFile(dir / ("victim/" + name)), "victim " + name) << kind.name;
        EXPECT_EQ(ReadFile(dir / ("results.real/" + name)), "new " + name) << kind.name;
      }
      EXPECT_EQ(Names(dir / "victim").size(), 4u) << kind.name;
      EXPECT_EQ(Names(dir / "results.real").size(), 4u) << kind.name;
    }
  }
}

// A staged result of files and directories goes in whole or not at all, and
// never onto a name that is taken, whichever entry holds the name.
TEST(PlaceNewEntries, AllOrNoneOntoFreeNamesOnly) {
  struct Case {
    const char* name;
    const char* taken;  // an entry of the target made before the call, or null
    bool takenIsDirectory;
    int error;  // expected errno, 0 for success
  };
  const Case cases[] = {
      {"all names free", nullptr, false, 0},
      {"the first name holds a file", "labels.zarr", false, EEXIST},
      {"the last name holds a file", "preview.png", false, EEXIST},
      {"a later name holds an empty directory", "regions.csv", true, EEXIST},
  };
  const std::vector<std::string> names = {"labels.zarr", "regions.csv", "preview.png"};
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / ".staging/labels.zarr/0");
    WriteFile(dir / ".staging/labels.zarr/0/0.0", "chunk");
    WriteFile(dir / ".staging/regions.csv", "table");
    WriteFile(dir / ".staging/preview.png", "picture");
    if (c.taken != nullptr) {
      if (c.takenIsDirectory) {
        std::filesystem::create_directory(dir / c.taken);
      } else {
        WriteFile(dir / c.taken, "mine");
      }
    }
    const int error = ErrorOf([&] { edgeseg::PlaceNewEntries(dir.path(), ".staging", names); });
    EXPECT_EQ(error, c.error) << c.name;
    const std::vector<std::string> expected =
        c.error == 0 ? std::vector<std::string>{".staging", "labels.zarr", "preview.png", "regions.csv"}
                     : std::vector<std::string>{".staging", c.taken};
    EXPECT_EQ(Names(dir), expected) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(Names(dir / ".staging"), (std::vector<std::string>{"labels.zarr", "preview.png", "regions.csv"}))
          << c.name;
      if (!c.takenIsDirectory) {
        EXPECT_EQ(ReadFile(dir / c.taken), "mine") << c.name;
      }
    } else {
      EXPECT_EQ(ReadFile(dir / "labels.zarr/0/0.0"), "chunk") << c.name;
      EXPECT_TRUE(Names(dir / ".staging").empty()) << c.name;
    }
  }
}

// The staging directory is taken in the directory opened, never through a
// link, and a name with a slash would leave it.
TEST(PlaceNewEntries, RefusesALinkedStagingAndNamesThatLeaveIt) {
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  WriteFile(dir / "elsewhere/regions.csv", "theirs");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / ".staging");
  EXPECT_EQ(ErrorOf([&] { edgeseg::PlaceNewEntries(dir.path(), ".staging", {"regions.csv"}); }), ENOTDIR);
  EXPECT_EQ(ReadFile(dir / "elsewhere/regions.csv"), "theirs");
  EXPECT_FALSE(std::filesystem::exists(dir / "regions.csv"));
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_THROW(edgeseg::PlaceNewEntries(dir.path(), "elsewhere", {bad}), std::invalid_argument) << bad;
  }
}

// Appends of any size reach the file in order, and every write but the
// last ends on a block boundary: after each Append the file holds whole
// blocks; Finish writes the rest. A full device raises.
TEST(BlockWriter, WritesWholeBlocksUntilFinished) {
  constexpr std::size_t kBlock = edgeseg::BlockWriter::kBlockBytes;
  const std::size_t appends[] = {1, kBlock - 2, 0, 1, 3, kBlock, 2 * kBlock + 5, kBlock - 5, 70000, 17};
  TempDir dir;
  const std::string path = dir / "blocks";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    edgeseg::BlockWriter writer(fd, path);
    for (const std::size_t size : appends) {
      std::string piece(size, '\0');
      for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (expected.size() + i) % 23);
      writer.Append(piece.data(), piece.size());
      expected += piece;
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      EXPECT_EQ(static_cast<std::size_t>(st.st_size) % kBlock, 0u) << "after " << expected.size() << " bytes";
      EXPECT_LE(expected.size() - static_cast<std::size_t>(st.st_size), kBlock - 1) << "after " << expected.size();
    }
    writer.Finish();
  }
  ::close(fd);
  EXPECT_TRUE(ReadFile(path) == expected);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::string name = "/dev/full";
  edgeseg::BlockWriter writer(full, name);
  const std::string block(kBlock, 'x');
  EXPECT_THROW(writer.Append(block.data(), block.size()), std::system_error);
  ::close(full);
}

// A reserved file has its final size (and its blocks) before it is written;
// one too large for the disk is refused before any byte is written, as the
// writes would have been; a pipe cannot allocate ahead and is left alone.
TEST(ReserveFileBytes, AllocatesAheadOrRefusesWhatCannotFit) {
  TempDir dir;
  const std::string path = dir / "reserved";
  const edgeseg::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  if (::fallocate(fd.get(), 0, 0, 4096) != 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no fallocate here";
  ASSERT_EQ(::ftruncate(fd.get(), 0), 0);

  constexpr uint64_t kBytes = (3u << 20) + 54;
  edgeseg::ReserveFileBytes(fd.get(), kBytes, path);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBytes);
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kBytes);
  const std::string tail = "the last bytes";
  edgeseg::WriteAllAt(fd.get(), tail.data(), tail.size(), kBytes - tail.size(), path);
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBytes) << "a write at the end grew the reserved file";

  const std::string hugePath = dir / "huge";
  const edgeseg::FileDescriptor huge(::open(hugePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(huge.valid());
  try {
    edgeseg::ReserveFileBytes(huge.get(), uint64_t{1} << 50, hugePath);
    ADD_FAILURE() << "a petabyte was reserved";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot write '" + hugePath + "': ", 0), 0u) << e.what();
  }
  ASSERT_EQ(::fstat(huge.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  EXPECT_NO_THROW(edgeseg::ReserveFileBytes(pipeEnds[1], 1 << 20, "pipe"));
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

}  // namespace
