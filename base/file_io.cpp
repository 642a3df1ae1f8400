#include "base/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace edgeseg {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void ThrowFileError(int error, const char* what, const std::string& path) {
  std::string text = what;
  text += " '";
  text += path;
  text += '\'';
  throw std::system_error(error, std::generic_category(), text);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno == EACCES;
}

namespace {

// Reads file to its end into an anonymous in-memory file that takes its
// place; size becomes what was read. Used for files that report size 0,
// which are either empty or pseudo files whose size is only known by
// reading them.
void CopyUnsizedFile(InputFile& file) {
  unsigned char buffer[1 << 16];
  FileDescriptor copy;
  std::size_t total = 0;
  for (;;) {
    const ssize_t r = ::read(file.fd.get(), buffer, sizeof buffer);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) ThrowFileError(errno, "cannot read", file.path);
    if (r == 0) break;
    if (!copy.valid()) {
      copy = FileDescriptor(::memfd_create("edgeseg-input", MFD_CLOEXEC));
      if (!copy.valid()) ThrowFileError(errno, "cannot read", file.path);
    }
    total += static_cast<std::size_t>(r);
    if (total > kMaxUnsizedBytes) ThrowFileError(EFBIG, "cannot read", file.path);
    WriteAll(copy.get(), buffer, static_cast<std::size_t>(r), file.path);
  }
  if (total == 0) return;  // truly empty
  file.fd = std::move(copy);
  file.size = total;
}

}  // namespace

InputFile OpenInputFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it has no
  // effect on regular files.
  InputFile file;
  file.path = path;
  file.fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.fd.valid()) ThrowFileError(errno, "cannot open", path);
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) ThrowFileError(errno, "cannot inspect", path);
  if (!S_ISREG(st.st_mode)) ThrowFileError(EINVAL, "not a regular file:", path);
  file.size = static_cast<std::size_t>(st.st_size);
  if (file.size == 0) CopyUnsizedFile(file);
  return file;
}

namespace {

// A file that ended before the size it had when opened: EIO for the code,
// and a text that says so without the errno's "Input/output error", which
// would read as a failing device.
class ShortFileError : public std::system_error {
 public:
  ShortFileError(const InputFile& file, std::size_t end)
      : std::system_error(EIO, std::generic_category()),
        text_("'" + file.path + "' ended at byte " + std::to_string(end) + " while it was read; it had " +
              std::to_string(file.size) + " bytes when opened (was it changed during the run?)") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

void ReadExactly(const InputFile& file, void* into, std::size_t bytes, std::size_t offset) {
  auto* out = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  while (got < bytes) {
    // read() moves at most about 2 GiB per call on Linux.
    const std::size_t want = std::min<std::size_t>(bytes - got, std::size_t{1} << 30);
    const ssize_t r = ::pread(file.fd.get(), out + got, want, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, "cannot read", file.path);
    }
    if (r == 0) throw ShortFileError(file, offset + got);
    got += static_cast<std::size_t>(r);
  }
}

namespace {

// A write that stores nothing has no errno of its own; the usual cause is a
// full disk.
[[noreturn]] void ThrowWriteError(ssize_t written, const std::string& path) {
  ThrowFileError(written < 0 ? errno : ENOSPC, "cannot write", path);
}

}  // namespace

void WriteAll(int fd, const void* data, std::size_t size, const std::string& path) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t r = ::write(fd, p, std::min<std::size_t>(size, std::size_t{1} << 30));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) ThrowWriteError(r, path);
    p += r;
    size -= static_cast<std::size_t>(r);
  }
}

void ReserveFileBytes(int fd, uint64_t bytes, const std::string& path) {
  if (bytes == 0 || bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return;
  int r = 0;
  do {
    r = ::fallocate(fd, 0, 0, static_cast<off_t>(bytes));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return;
  // What would fail the writes as well fails now; a file or file system that
  // cannot allocate ahead is written as it would have been.
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO) ThrowWriteError(-1, path);
}

void WriteAllAt(int fd, const void* data, std::size_t size, uint64_t offset, const std::string& path) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t r = ::pwrite(fd, p, std::min<std::size_t>(size, std::size_t{1} << 30), static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) ThrowWriteError(r, path);
    p += r;
    size -= static_cast<std::size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
}

namespace {

// Advances the pieces past `written` bytes: the kernel may take fewer bytes
// than asked (a huge file, a signal), so a write of pieces is repeated with
// what is left.
void SkipWritten(iovec*& pieces, std::size_t& count, std::size_t written) {
  while (count > 0 && written >= pieces->iov_len) {
    written -= pieces->iov_len;
    ++pieces;
    --count;
  }
  if (written > 0) {
    pieces->iov_base = static_cast<unsigned char*>(pieces->iov_base) + written;
    pieces->iov_len -= written;
  }
}

}  // namespace

void WriteAllAt(int fd, iovec* pieces, std::size_t count, uint64_t offset, const std::string& path) {
  while (count > 0) {
    const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
    const ssize_t written = ::pwritev(fd, pieces, batch, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ThrowWriteError(written, path);
    offset += static_cast<uint64_t>(written);
    SkipWritten(pieces, count, static_cast<std::size_t>(written));
  }
}

void WriteAll(int fd, iovec* pieces, std::size_t count, const std::string& path) {
  while (count > 0) {
    const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
    const ssize_t written = ::writev(fd, pieces, batch);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ThrowWriteError(written, path);
    SkipWritten(pieces, count, static_cast<std::size_t>(written));
  }
}

BlockWriter::BlockWriter(int fd, const std::string& path)
    : fd_(fd), path_(path), waiting_(std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes)) {}

void BlockWriter::Append(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  // What went out so far is whole blocks, so the waiting bytes and data
  // make whole blocks up to `whole`.
  const std::size_t total = waitingBytes_ + size;
  const std::size_t whole = total / kBlockBytes * kBlockBytes;
  if (whole > 0) {
    iovec pieces[2] = {{waiting_.get(), waitingBytes_}, {const_cast<unsigned char*>(bytes), whole - waitingBytes_}};
    WriteAll(fd_, pieces, 2, path_);
    bytes += whole - waitingBytes_;
    size = total - whole;
    waitingBytes_ = 0;
  }
  std::memcpy(waiting_.get() + waitingBytes_, bytes, size);
  waitingBytes_ += size;
}

void BlockWriter::Finish() {
  WriteAll(fd_, waiting_.get(), waitingBytes_, path_);
  waitingBytes_ = 0;
}

void CloseChecked(FileDescriptor&& fd, const std::string& path) {
  // Released before close: a failed close is not retried by the destructor.
  if (::close(fd.release()) != 0) ThrowFileError(errno, "cannot write", path);
}

namespace {

// Where path's last component starts: after its last '/', or 0 for a name in
// the working directory.
std::size_t NameStart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t start = NameStart(path);
  return start == 0 ? std::string(".") : path.substr(0, start);
}

// The longest name the directory takes; NAME_MAX when it cannot be asked.
std::size_t NameLimit(int directory) {
  const long limit = ::fpathconf(directory, _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

std::size_t NameLimit(const std::string& path) {
  const long limit = ::pathconf(DirectoryOf(path).c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

// The temporary files of the process, for the signal handler. The handler
// may only read memory that is complete whenever it looks, so the table is
// fixed in size and each entry's directory and name are written before its
// state becomes kLive (std::atomic<int> is lock-free, hence safe in a
// handler). The directory descriptor stays open while the entry is live: the
// file that lists it holds the descriptor and unlists the entry first. A
// file finding no free entry is still written; it just is not removed on a
// signal. This is the one piece of mutable global state: a signal handler
// has no other way to find the files.
constexpr int kFree = 0;
constexpr int kClaimed = 1;
constexpr int kLive = 2;
struct TemporaryEntry {
  std::atomic<int> state{kFree};
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
constexpr int kTemporaryEntries = 16;
TemporaryEntry gTemporaries[kTemporaryEntries];

int ListTemporary(int directory, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  for (int i = 0; i < kTemporaryEntries; ++i) {
    int expected = kFree;
    if (gTemporaries[i].state.compare_exchange_strong(expected, kClaimed)) {
      gTemporaries[i].directory = directory;
      std::memcpy(gTemporaries[i].name, name.c_str(), name.size() + 1);
      gTemporaries[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

void UnlistTemporary(int entry) {
  if (entry >= 0) gTemporaries[entry].state.store(kFree);
}

extern "C" void RemoveTemporariesAndEnd(int signal) {
  const int savedErrno = errno;
  for (TemporaryEntry& entry : gTemporaries) {
    if (entry.state.load() == kLive) ::unlinkat(entry.directory, entry.name, 0);
  }
  // Raised again with the default action: it is delivered once this handler
  // returns (it is blocked until then) and ends the process as the signal
  // would have.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
  errno = savedErrno;
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Keeps the cleanup signals away from this thread while a temporary file is
// created and listed, or renamed and unlisted, so that no signal falls
// between the two steps.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    for (int s : kCleanupSignals) sigaddset(&block, s);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_);
  }
  ~CleanupSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Six letters and digits, random where the kernel can give randomness
// without waiting, else mixed from the clock, the process id and a counter.
void RandomSuffix(char* out) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                   (static_cast<uint64_t>(::getpid()) << 20) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    for (unsigned char& b : bytes) {
      mix = mix * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (int i = 0; i < 6; ++i) out[i] = kLetters[bytes[i] % 62];
}

// ".<name>.XXXXXX" for the final name `name`, with <name> cut where the
// directory's name limit would not take the whole of it; the six X are
// replaced by RandomSuffix.
std::string TemporaryPattern(const std::string& name, std::size_t limit) {
  constexpr std::size_t kAdded = 8;  // the dot, the dot before the suffix and the six characters
  std::size_t kept = name.size();
  if (kept + kAdded > limit) kept = limit > kAdded ? limit - kAdded : 0;
  std::string temporary = ".";
  temporary.append(name, 0, kept);
  temporary += ".XXXXXX";
  return temporary;
}

bool IsDeviceOrFifo(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

// What the name alone refuses, before any directory is opened: an empty
// name (said as such rather than as the working directory it would resolve
// to), one longer than its directory takes, and one ending in '/'.
void CheckNameAlone(const std::string& path) {
  if (path.empty()) throw std::invalid_argument("the output name is empty");
  CheckCreatableName(path);
  if (NameStart(path) == path.size()) ThrowFileError(EISDIR, "cannot create", path);
}

}  // namespace

// The directory of output names, opened once, before anything is written:
// every check, creation, link, rename, removal and the lock go through this
// descriptor, so that whatever is done to the path afterwards (a directory
// on it renamed and replaced by a link, say) the files go only into the
// directory that was checked. Opened for reading because flock needs a
// descriptor that is not O_PATH.
struct OutputDirectory {
  FileDescriptor fd;
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

// Opens the directory of path, or raises why the outputs cannot go there: a
// missing directory, one the caller cannot write and search, and one that
// cannot be read (the lock needs that).
std::shared_ptr<OutputDirectory> OpenOutputDirectory(const std::string& path) {
  const std::string directory = DirectoryOf(path);
  auto opened = std::make_shared<OutputDirectory>();
  opened->fd = FileDescriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!opened->fd.valid()) {
    const int error = errno;
    // A directory the caller may write and search but not read would take
    // the files, only without the lock that keeps concurrent sets apart:
    // refused with that reason rather than written unlocked.
    if (error == EACCES && ::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
      ThrowFileError(error, "the outputs' lock needs to read the directory of", path);
    }
    ThrowFileError(error, "cannot create", path);
  }
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0) ThrowFileError(errno, "cannot create", path);
  opened->device = st.st_dev;
  opened->inode = st.st_ino;
  // The temporary file and the rename need a directory the caller can write
  // and search.
  if (::faccessat(opened->fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) ThrowFileError(errno, "cannot create", path);
  return opened;
}

// What is at an output's final name.
struct NameCheck {
  bool exists = false;   // something is at the name
  bool inPlace = false;  // a device or FIFO, written in place
  int mode = -1;         // permission bits for the new file, or -1 for a new file's
};

// What lstat would tell of path, for a device or FIFO named where no
// directory could be opened: such a file is written in place, and needs none.
bool IsDeviceOrFifoAt(const std::string& path, const OutputRules& rules) {
  struct stat entry {};
  return rules.inPlaceAllowed && ::lstat(path.c_str(), &entry) == 0 && IsDeviceOrFifo(entry.st_mode);
}

// Checks what is at the name `path` (whose last component is `name`, one
// CheckNameAlone let through) in `directory`.
NameCheck InspectOutputName(const OutputDirectory& directory, const std::string& path, const std::string& name,
                            const OutputRules& rules) {
  const int dir = directory.fd.get();
  NameCheck check;
  struct stat entry {};
  const bool exists = ::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  check.exists = exists;
  if (!exists && errno != ENOENT) ThrowFileError(errno, "cannot create", path);
  if (!exists) return check;
  if (S_ISDIR(entry.st_mode)) ThrowFileError(EISDIR, "cannot create", path);
  if (S_ISLNK(entry.st_mode)) {
    // The link is replaced, never followed; one that leads to a device or
    // FIFO is refused instead, for it can only have been meant to be
    // written through (or planted to be).
    struct stat target {};
    if (::fstatat(dir, name.c_str(), &target, 0) == 0 && !S_ISREG(target.st_mode)) {
      if (S_ISDIR(target.st_mode)) ThrowFileError(EISDIR, "cannot create", path);
      ThrowFileError(EINVAL, "symbolic link to a device or FIFO, not followed:", path);
    }
  } else if (S_ISREG(entry.st_mode)) {
    // Bits are kept only from the caller's own file: another user's file
    // says nothing about who may read the caller's data.
    if (entry.st_uid == ::geteuid()) check.mode = static_cast<int>(entry.st_mode & 0777);
  } else if (rules.inPlaceAllowed && IsDeviceOrFifo(entry.st_mode)) {
    check.inPlace = true;
    return check;
  } else {
    ThrowFileError(EINVAL, "not a regular file:", path);
  }
  // In a sticky directory (/tmp) only the owner of a file or of the
  // directory may replace it.
  const uid_t me = ::geteuid();
  struct stat st {};
  if (me != 0 && entry.st_uid != me && ::fstat(dir, &st) == 0 && (st.st_mode & S_ISVTX) != 0 && st.st_uid != me) {
    ThrowFileError(EPERM, "cannot create", path);
  }
  return check;
}

// Renames from over to, both in directory. A free name is taken only while
// still free, and an existing file is exchanged with the new one (which
// leaves the earlier file under `from`), so that either can be undone. Where
// the file system cannot do either, a plain rename, which cannot be undone.
// `taken` says that to was just seen to exist: the exchange is tried first.
// `path` names the final file in messages.
Placed RenameOver(int directory, const std::string& from, const std::string& to, bool taken, const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int error = EEXIST;
    if (!taken || attempt > 0) {
      if (::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::kCreated;
      error = errno;
    }
    if (error == EEXIST) {
      if (::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_EXCHANGE) == 0) {
        // A directory made at the name since it was checked is put back.
        struct stat earlier {};
        if (::fstatat(directory, from.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(earlier.st_mode)) {
          ::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_EXCHANGE);
          ThrowFileError(EISDIR, "cannot create", path);
        }
        return Placed::kExchanged;
      }
      error = errno;
      if (error == ENOENT) continue;  // removed in between: a free name again
    }
    if (error == EINVAL || error == ENOSYS) {
      if (::renameat(directory, from.c_str(), directory, to.c_str()) == 0) return Placed::kReplaced;
      error = errno;
    }
    ThrowFileError(error, "cannot create", path);
  }
  ThrowFileError(EAGAIN, "cannot create", path);
}

// An exclusive flock on an output directory, let go when it ends. Where the
// file system has no flock, no lock and a warning: the renames go on, and
// the caller is told that concurrent sets could mix.
class DirectoryLock {
 public:
  DirectoryLock(const OutputDirectory& directory, const std::string& path, std::vector<std::string>& warnings)
      : fd_(directory.fd.get()) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      warnings.push_back("the directory of '" + path + "' could not be locked (" +
                         std::generic_category().message(errno) +
                         "): a run writing the same names at the same time could mix its files with these");
      fd_ = -1;
      return;
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void CheckCreatableName(const std::string& path) {
  const std::size_t name = path.size() - NameStart(path);
  if (path.size() >= PATH_MAX || name > NameLimit(path)) ThrowFileError(ENAMETOOLONG, "cannot create", path);
}

void CheckOutputName(const std::string& path, const OutputRules& rules) {
  CheckNameAlone(path);
  if (IsDeviceOrFifoAt(path, rules)) return;
  const std::shared_ptr<OutputDirectory> directory = OpenOutputDirectory(path);
  InspectOutputName(*directory, path, path.substr(NameStart(path)), rules);
}

OutputFile::OutputFile(const std::string& path, const OutputRules& rules) : OutputFile(path, rules, nullptr) {}

OutputFile::OutputFile(const std::string& path, const OutputRules& rules, std::shared_ptr<OutputDirectory> directory)
    : path_(path), name_(path.substr(NameStart(path))) {
  CheckNameAlone(path);
  if (!directory) {
    // A device or FIFO named directly needs no directory: it is written in
    // place (/dev/stdout in a directory the caller cannot read, say).
    if (IsDeviceOrFifoAt(path, rules)) {
      OpenInPlace();
      return;
    }
    directory = OpenOutputDirectory(path);
  }
  directory_ = std::move(directory);
  const NameCheck check = InspectOutputName(*directory_, path_, name_, rules);
  mode_ = check.mode;
  if (check.inPlace) {
    OpenInPlace();
  } else if (!rules.unnamedTemporary || !CreateUnnamed()) {
    CreateNamed();
  }
}

void OutputFile::OpenInPlace() {
  // O_NONBLOCK: a FIFO without a reader refuses at once (ENXIO) instead of
  // waiting for one. O_NOFOLLOW: a link put at the name since it was checked
  // is not followed.
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FileDescriptor fd(directory_ ? ::openat(directory_->fd.get(), name_.c_str(), kFlags) : ::open(path_.c_str(), kFlags));
  if (!fd.valid()) ThrowFileError(errno, "cannot create", path_);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowFileError(errno, "cannot create", path_);
  if (!IsDeviceOrFifo(st.st_mode)) ThrowFileError(EINVAL, "not a device or FIFO any more:", path_);
  // Written with waiting again: a slow reader is waited for, not a failure.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) ThrowFileError(errno, "cannot create", path_);
  fd_ = std::move(fd);
  inPlace_ = true;
}

bool OutputFile::CreateUnnamed() {
  // Linked at Commit through /proc/self/fd, so /proc must be there.
  if (::access("/proc/self/fd", X_OK) != 0) return false;
  const mode_t mode = mode_ >= 0 ? static_cast<mode_t>(mode_) : 0666;
  FileDescriptor fd(::openat(directory_->fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  // Without O_TMPFILE (EOPNOTSUPP, EISDIR, EINVAL) a named file is made
  // instead; a failure for any other reason repeats there and is reported.
  if (!fd.valid()) return false;
  // The umask may have taken bits that the replaced file had.
  if (mode_ >= 0 && ::fchmod(fd.get(), mode) != 0) ThrowFileError(errno, "cannot create", path_);
  fd_ = std::move(fd);
  unnamed_ = true;
  return true;
}

void OutputFile::SetTemporary(std::string name) {
  temporary_ = path_.substr(0, NameStart(path_)) + name;
  temporaryName_ = std::move(name);
  slot_ = ListTemporary(directory_->fd.get(), temporaryName_);
}

void OutputFile::CreateNamed() {
  const int dir = directory_->fd.get();
  std::string temporary = TemporaryPattern(name_, NameLimit(dir));
  char* const suffix = temporary.data() + temporary.size() - 6;
  const mode_t mode = mode_ >= 0 ? static_cast<mode_t>(mode_) : 0666;
  const CleanupSignalsBlocked blocked;
  for (int attempt = 0;; ++attempt) {
    RandomSuffix(suffix);
    // The mode it ends with from the start, so that the file is never
    // readable by more users than the file it replaces. 0666 for a new one:
    // the kernel applies the umask (and a default ACL), so a new final file
    // gets exactly what a direct create gave it.
    FileDescriptor fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) {
      if (mode_ >= 0 && ::fchmod(fd.get(), mode) != 0) {
        const int error = errno;
        ::unlinkat(dir, temporary.c_str(), 0);
        ThrowFileError(error, "cannot create", path_);
      }
      fd_ = std::move(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 100) ThrowFileError(errno, "cannot create", path_);
  }
  SetTemporary(std::move(temporary));
}

OutputFile::~OutputFile() {
  // An unnamed file vanishes with its descriptor.
  if (temporaryName_.empty()) return;
  const CleanupSignalsBlocked blocked;
  ::unlinkat(directory_->fd.get(), temporaryName_.c_str(), 0);
  UnlistTemporary(slot_);
}

std::size_t OutputFile::ReadEarlier(void* into, std::size_t bytes) const {
  if (inPlace_ || !directory_) return 0;
  const int dir = directory_->fd.get();
  struct stat entry {};
  if (::fstatat(dir, name_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    ThrowFileError(errno, "cannot read", path_);
  }
  // Only a regular file is opened: opening a device can act on it.
  if (!S_ISREG(entry.st_mode)) return 0;
  const FileDescriptor fd(::openat(dir, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return 0;  // a link put there since: replaced, never read
    ThrowFileError(errno, "cannot read", path_);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowFileError(errno, "cannot read", path_);
  if (!S_ISREG(st.st_mode)) return 0;
  for (;;) {
    const ssize_t got = ::pread(fd.get(), into, bytes, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) ThrowFileError(errno, "cannot read", path_);
  }
}

void OutputFile::Finish() {
  if (!fd_.valid()) return;
  if (unnamed_) {
    // Kept open under a second descriptor, to be linked when it is put in
    // place; the close of the first still reports what a close can (every
    // close flushes on NFS).
    linkable_ = FileDescriptor(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!linkable_.valid()) ThrowFileError(errno, "cannot write", path_);
    // The temporary name it may need, chosen now: the fewer system calls
    // between the renames, the less a SIGKILL can split.
    nextTemporary_ = TemporaryPattern(name_, NameLimit(directory_->fd.get()));
    RandomSuffix(nextTemporary_.data() + nextTemporary_.size() - 6);
  }
  CloseChecked(std::move(fd_), path_);
}

std::string OutputFile::LinkSource() const { return "/proc/self/fd/" + std::to_string(linkable_.get()); }

void OutputFile::LinkTemporary() {
  // The name was chosen in Finish: here, inside the renames, only the link.
  std::string temporary = std::move(nextTemporary_);
  char* const suffix = temporary.data() + temporary.size() - 6;
  const std::string source = LinkSource();
  for (int attempt = 0;; ++attempt) {
    if (::linkat(AT_FDCWD, source.c_str(), directory_->fd.get(), temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt >= 100) ThrowFileError(errno, "cannot create", path_);
    RandomSuffix(suffix);
  }
  SetTemporary(std::move(temporary));
}

Placed OutputFile::PutInPlace(bool taken) {
  if (inPlace_) return Placed::kNone;
  const int dir = directory_->fd.get();
  if (unnamed_ && temporaryName_.empty()) {
    // A free name takes the unnamed file directly: it never has another.
    if (!taken) {
      if (::linkat(AT_FDCWD, LinkSource().c_str(), dir, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return Placed::kLinked;
      }
      if (errno != EEXIST) ThrowFileError(errno, "cannot create", path_);
    }
    // A file to replace: a name of its own is needed for the rename.
    LinkTemporary();
    return RenameOver(dir, temporaryName_, name_, true, path_);
  }
  return RenameOver(dir, temporaryName_, name_, false, path_);
}

void OutputFile::TakeBack(Placed placed) {
  if (!directory_) return;
  const int dir = directory_->fd.get();
  switch (placed) {
    case Placed::kLinked: ::unlinkat(dir, name_.c_str(), 0); break;
    case Placed::kCreated: ::renameat(dir, name_.c_str(), dir, temporaryName_.c_str()); break;
    case Placed::kExchanged: ::renameat2(dir, temporaryName_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE); break;
    case Placed::kNone:
    case Placed::kReplaced:  // cannot be undone
      break;
  }
}

void OutputFile::Forget() {
  UnlistTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
  temporaryName_.clear();
}

void OutputFile::Commit() {
  OutputFile* const self = this;
  warnings_.clear();
  OutputSet::CommitFiles(&self, 1, warnings_, nullptr);
}

OutputSet::OutputSet(const std::string* paths, std::size_t count, const OutputRules& rules) : count_(count) {
  if (count > kMost) throw std::invalid_argument("too many files in one output set");
  auto rulesOf = [&](std::size_t i) {
    OutputRules r = rules;
    r.inPlaceAllowed = rules.inPlaceAllowed && i == 0;
    return r;
  };
  // Each directory opened once: names in one directory share its
  // descriptor, hence its lock.
  std::shared_ptr<OutputDirectory> directories[kMost];
  for (std::size_t i = 0; i < count; ++i) {
    CheckNameAlone(paths[i]);
    if (IsDeviceOrFifoAt(paths[i], rulesOf(i))) continue;
    // The same directory named again is not opened again: its path may
    // lead elsewhere by now. One reached under two names is found by its
    // device and inode, so that it is locked once.
    std::shared_ptr<OutputDirectory> opened;
    for (std::size_t j = 0; j < i && !opened; ++j) {
      if (directories[j] && DirectoryOf(paths[j]) == DirectoryOf(paths[i])) opened = directories[j];
    }
    if (!opened) opened = OpenOutputDirectory(paths[i]);
    for (std::size_t j = 0; j < i; ++j) {
      if (directories[j] && directories[j]->device == opened->device && directories[j]->inode == opened->inode) {
        opened = directories[j];
        break;
      }
    }
    directories[i] = std::move(opened);
  }
  // Every name first, so that a refused one leaves nothing created.
  for (std::size_t i = 0; i < count; ++i) {
    if (directories[i]) InspectOutputName(*directories[i], paths[i], paths[i].substr(NameStart(paths[i])), rulesOf(i));
  }
  for (std::size_t i = 0; i < count; ++i) {
    files_[i] = std::unique_ptr<OutputFile>(new OutputFile(paths[i], rulesOf(i), directories[i]));
  }
}

void OutputSet::Commit() {
  OutputFile* files[kMost];
  for (std::size_t i = 0; i < count_; ++i) files[i] = files_[i].get();
  warnings_.clear();
  replaced_.clear();
  CommitFiles(files, count_, warnings_, &replaced_);
}

void OutputSet::CommitFiles(OutputFile* const* files, std::size_t count, std::vector<std::string>& warnings,
                            std::vector<FileDescriptor>* replaced) {
  // Every file complete and closed before any is put in place.
  for (std::size_t i = 0; i < count; ++i) files[i]->Finish();

  // The lock of each directory involved, taken in the order of their device
  // and inode numbers, so that two sets never wait on each other. Taken
  // before the signals are held back: a run waiting here can still be
  // interrupted, and removes its files.
  std::vector<std::pair<const OutputDirectory*, const std::string*>> directories;
  for (std::size_t i = 0; i < count; ++i) {
    if (!files[i]->inPlace_) directories.emplace_back(files[i]->directory_.get(), &files[i]->path_);
  }
  const auto order = [](const auto& a, const auto& b) {
    return std::pair(a.first->device, a.first->inode) < std::pair(b.first->device, b.first->inode);
  };
  std::sort(directories.begin(), directories.end(), order);
  directories.erase(std::unique(directories.begin(), directories.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    directories.end());
  std::vector<std::unique_ptr<DirectoryLock>> locks;
  for (const auto& [directory, path] : directories) {
    locks.push_back(std::make_unique<DirectoryLock>(*directory, *path, warnings));
  }

  // The earlier files, held open while their names are removed, so that
  // the removal is quick and the space is given back only after the signals
  // are let through again, or when the caller closes them.
  std::vector<FileDescriptor> earlierFiles;
  std::vector<FileDescriptor>& held = replaced != nullptr ? *replaced : earlierFiles;
  const CleanupSignalsBlocked blocked;
  // What was put at a name since the construction (a directory, a FIFO)
  // refuses the set before any rename.
  OutputRules replaceOnly;
  replaceOnly.inPlaceAllowed = false;
  bool taken[kMost] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const OutputFile& file = *files[i];
    if (!file.inPlace_) taken[i] = InspectOutputName(*file.directory_, file.path_, file.name_, replaceOnly).exists;
  }
  Placed placed[kMost] = {};
  std::size_t done = 0;
  try {
    for (; done < count; ++done) placed[done] = files[done]->PutInPlace(taken[done]);
  } catch (...) {
    while (done-- > 0) files[done]->TakeBack(placed[done]);
    throw;
  }
  for (std::size_t i = 0; i < count; ++i) {
    OutputFile& file = *files[i];
    if (placed[i] == Placed::kExchanged) {
      const int dir = file.directory_->fd.get();
      held.emplace_back(::openat(dir, file.temporaryName_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (::unlinkat(dir, file.temporaryName_.c_str(), 0) != 0) {
        // The new set is in place; only the space of the earlier file is
        // not given back, and the caller is told where it stays.
        warnings.push_back("the earlier content of '" + file.path_ + "' could not be removed and stays in '" +
                           file.temporary_ + "' (" + std::generic_category().message(errno) + ")");
      }
    }
    file.Forget();
  }
}

namespace {

// renameat2 RENAME_NOREPLACE, or where the file system has no such rename
// a check that the name is free and a plain rename (which a name made in
// between could lose).
int RenameToFreeName(int fromDirectory, const std::string& name, int toDirectory) {
  if (::renameat2(fromDirectory, name.c_str(), toDirectory, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(toDirectory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(fromDirectory, name.c_str(), toDirectory, name.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::vector<std::string> PlaceNewEntries(const std::string& directory, const std::string& staging,
                                         const std::vector<std::string>& names) {
  const std::string target = directory.empty() ? std::string(".") : directory;
  const auto pathOf = [&](const std::string& name) { return target + "/" + name; };
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      throw std::invalid_argument("'" + name + "' is not a name of an entry in a directory");
    }
  }
  OutputDirectory opened;
  opened.fd = FileDescriptor(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!opened.fd.valid()) ThrowFileError(errno, "cannot write in", target);
  const FileDescriptor from(
      ::openat(opened.fd.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!from.valid()) ThrowFileError(errno, "cannot read", pathOf(staging));
  std::vector<std::string> warnings;
  const DirectoryLock lock(opened, pathOf(names.empty() ? staging : names[0]), warnings);
  const CleanupSignalsBlocked blocked;
  std::size_t moved = 0;
  for (; moved < names.size(); ++moved) {
    const int error = RenameToFreeName(from.get(), names[moved], opened.fd.get());
    if (error == 0) continue;
    const std::string failed = pathOf(names[moved]);
    while (moved-- > 0) RenameToFreeName(opened.fd.get(), names[moved], from.get());
    ThrowFileError(error, "cannot create", failed);
  }
  return warnings;
}

void RemoveTemporaryFilesOnSignals() {
  for (int s : kCleanupSignals) {
    struct sigaction current {};
    if (::sigaction(s, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;  // nohup and the like
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndEnd;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace edgeseg
