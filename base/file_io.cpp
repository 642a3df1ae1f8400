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

FileDescriptor CreateTruncated(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) ThrowFileError(errno, "cannot create", path);
  return fd;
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

// The directory part of path (up to and including its last '/', empty for a
// name in the working directory) and its last component.
std::size_t NameStart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// The longest name the directory takes; NAME_MAX when it cannot be asked.
std::size_t NameLimit(const std::string& path) {
  const std::size_t start = NameStart(path);
  const std::string dir = start == 0 ? std::string(".") : path.substr(0, start);
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

// The temporary files of the process, for the signal handler. The handler
// may only read memory that is complete whenever it looks, so the table is
// fixed in size and each entry's path is written before its state becomes
// kLive (std::atomic<int> is lock-free, hence safe in a handler). A file
// finding no free entry is still written; it just is not removed on a
// signal. This is the one piece of mutable global state: a signal handler
// has no other way to find the files.
constexpr int kFree = 0;
constexpr int kClaimed = 1;
constexpr int kLive = 2;
struct TemporaryEntry {
  std::atomic<int> state{kFree};
  char path[PATH_MAX] = {};
};
constexpr int kTemporaryEntries = 16;
TemporaryEntry gTemporaries[kTemporaryEntries];

int ListTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporaryEntries; ++i) {
    int expected = kFree;
    if (gTemporaries[i].state.compare_exchange_strong(expected, kClaimed)) {
      std::memcpy(gTemporaries[i].path, path.c_str(), path.size() + 1);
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
    if (entry.state.load() == kLive) ::unlink(entry.path);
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
    timespec now {};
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

// ".<name>.XXXXXX" beside path, with <name> cut where the directory's name
// limit or PATH_MAX would not take the whole of it; the six X are replaced by
// RandomSuffix.
std::string TemporaryPattern(const std::string& path) {
  const std::size_t start = NameStart(path);
  const std::size_t nameLength = path.size() - start;
  constexpr std::size_t kAdded = 8;  // the dot, the dot before the suffix and the six characters
  std::size_t kept = nameLength;
  const std::size_t limit = NameLimit(path);
  if (kept + kAdded > limit) kept = limit > kAdded ? limit - kAdded : 0;
  if (start + kept + kAdded >= PATH_MAX) kept = PATH_MAX - 1 > start + kAdded ? PATH_MAX - 1 - start - kAdded : 0;
  std::string temporary = path.substr(0, start);
  temporary += '.';
  temporary.append(path, start, kept);
  temporary += ".XXXXXX";
  return temporary;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t start = NameStart(path);
  return start == 0 ? std::string(".") : path.substr(0, start);
}

bool IsDeviceOrFifo(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode); }

// What is at an output's final name.
struct NameCheck {
  bool exists = false;   // something is at the name
  bool inPlace = false;  // a device or FIFO, written in place
  int mode = -1;         // permission bits for the new file, or -1 for a new file's
};

NameCheck InspectOutputName(const std::string& path, const OutputRules& rules) {
  CheckCreatableName(path);
  if (NameStart(path) == path.size()) ThrowFileError(EISDIR, "cannot create", path);
  NameCheck check;
  struct stat entry {};
  const bool exists = ::lstat(path.c_str(), &entry) == 0;
  check.exists = exists;
  if (!exists && errno != ENOENT) ThrowFileError(errno, "cannot create", path);
  if (exists) {
    if (S_ISDIR(entry.st_mode)) ThrowFileError(EISDIR, "cannot create", path);
    if (S_ISLNK(entry.st_mode)) {
      // The link is replaced, never followed; one that leads to a device or
      // FIFO is refused instead, for it can only have been meant to be
      // written through (or planted to be).
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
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
  }
  // The temporary file and the rename need a directory the caller can write
  // and search.
  const std::string directory = DirectoryOf(path);
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    ThrowFileError(errno, "cannot create", path);
  }
  if (exists) {
    // In a sticky directory (/tmp) only the owner of a file or of the
    // directory may replace it.
    const uid_t me = ::geteuid();
    struct stat dir {};
    if (me != 0 && entry.st_uid != me && ::stat(directory.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        dir.st_uid != me) {
      ThrowFileError(EPERM, "cannot create", path);
    }
  }
  return check;
}

// Renames from over to. A free name is taken only while still free, and an
// existing file is exchanged with the new one (which leaves the earlier file
// under `from`), so that either can be undone. Where the file system cannot
// do either, a plain rename, which cannot be undone.
// `taken` says that to was just seen to exist: the exchange is tried first.
Placed RenameOver(const std::string& from, const std::string& to, bool taken) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int error = EEXIST;
    if (!taken || attempt > 0) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Placed::kCreated;
      error = errno;
    }
    if (error == EEXIST) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        // A directory made at the name since it was checked is put back.
        struct stat earlier {};
        if (::lstat(from.c_str(), &earlier) == 0 && S_ISDIR(earlier.st_mode)) {
          ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
          ThrowFileError(EISDIR, "cannot create", to);
        }
        return Placed::kExchanged;
      }
      error = errno;
      if (error == ENOENT) continue;  // removed in between: a free name again
    }
    if (error == EINVAL || error == ENOSYS) {
      if (::rename(from.c_str(), to.c_str()) == 0) return Placed::kReplaced;
      error = errno;
    }
    ThrowFileError(error, "cannot create", to);
  }
  ThrowFileError(EAGAIN, "cannot create", to);
}

// An exclusive flock on directory, held while the descriptor is open. Where
// the directory cannot be opened for reading or locked (a file system
// without flock), no lock (an invalid descriptor): the renames go on without.
FileDescriptor LockDirectory(const std::string& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FileDescriptor();
  }
  return fd;
}

}  // namespace

void CheckCreatableName(const std::string& path) {
  const std::size_t name = path.size() - NameStart(path);
  if (path.size() >= PATH_MAX || name > NameLimit(path)) ThrowFileError(ENAMETOOLONG, "cannot create", path);
}

void CheckOutputName(const std::string& path, const OutputRules& rules) { InspectOutputName(path, rules); }

OutputFile::OutputFile(const std::string& path, const OutputRules& rules) : path_(path) {
  const NameCheck check = InspectOutputName(path, rules);
  mode_ = check.mode;
  if (check.inPlace) {
    OpenInPlace();
  } else if (!rules.unnamedTemporary || !CreateUnnamed(DirectoryOf(path))) {
    CreateNamed();
  }
}

void OutputFile::OpenInPlace() {
  // O_NONBLOCK: a FIFO without a reader refuses at once (ENXIO) instead of
  // waiting for one. O_NOFOLLOW: a link put at the name since it was checked
  // is not followed.
  FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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

bool OutputFile::CreateUnnamed(const std::string& directory) {
  // Linked at Commit through /proc/self/fd, so /proc must be there.
  if (::access("/proc/self/fd", X_OK) != 0) return false;
  const mode_t mode = mode_ >= 0 ? static_cast<mode_t>(mode_) : 0666;
  FileDescriptor fd(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  // Without O_TMPFILE (EOPNOTSUPP, EISDIR, EINVAL) a named file is made
  // instead; a failure for any other reason repeats there and is reported.
  if (!fd.valid()) return false;
  // The umask may have taken bits that the replaced file had.
  if (mode_ >= 0 && ::fchmod(fd.get(), mode) != 0) ThrowFileError(errno, "cannot create", path_);
  fd_ = std::move(fd);
  unnamed_ = true;
  return true;
}

void OutputFile::CreateNamed() {
  std::string temporary = TemporaryPattern(path_);
  char* const suffix = temporary.data() + temporary.size() - 6;
  const mode_t mode = mode_ >= 0 ? static_cast<mode_t>(mode_) : 0666;
  const CleanupSignalsBlocked blocked;
  for (int attempt = 0;; ++attempt) {
    RandomSuffix(suffix);
    // The mode it ends with from the start, so that the file is never
    // readable by more users than the file it replaces. 0666 for a new one:
    // the kernel applies the umask (and a default ACL), so a new final file
    // gets exactly what a direct create gave it.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) {
      if (mode_ >= 0 && ::fchmod(fd.get(), mode) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        ThrowFileError(error, "cannot create", path_);
      }
      fd_ = std::move(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 100) ThrowFileError(errno, "cannot create", path_);
  }
  temporary_ = std::move(temporary);
  slot_ = ListTemporary(temporary_);
}

OutputFile::~OutputFile() {
  // An unnamed file vanishes with its descriptor.
  if (temporary_.empty()) return;
  const CleanupSignalsBlocked blocked;
  ::unlink(temporary_.c_str());
  UnlistTemporary(slot_);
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
    nextTemporary_ = TemporaryPattern(path_);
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
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt >= 100) ThrowFileError(errno, "cannot create", path_);
    RandomSuffix(suffix);
  }
  temporary_ = std::move(temporary);
  slot_ = ListTemporary(temporary_);
}

Placed OutputFile::PutInPlace(bool taken) {
  if (inPlace_) return Placed::kNone;
  if (unnamed_ && temporary_.empty()) {
    // A free name takes the unnamed file directly: it never has another.
    if (!taken) {
      if (::linkat(AT_FDCWD, LinkSource().c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return Placed::kLinked;
      }
      if (errno != EEXIST) ThrowFileError(errno, "cannot create", path_);
    }
    // A file to replace: a name of its own is needed for the rename.
    LinkTemporary();
    return RenameOver(temporary_, path_, true);
  }
  return RenameOver(temporary_, path_, false);
}

void OutputFile::TakeBack(Placed placed) {
  switch (placed) {
    case Placed::kLinked:
      ::unlink(path_.c_str());
      break;
    case Placed::kCreated:
      ::rename(path_.c_str(), temporary_.c_str());
      break;
    case Placed::kExchanged:
      ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE);
      break;
    case Placed::kNone:
    case Placed::kReplaced:  // cannot be undone
      break;
  }
}

void OutputFile::Forget() {
  UnlistTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
}

void OutputFile::Commit() {
  OutputFile* const self = this;
  OutputSet::CommitFiles(&self, 1);
}

OutputSet::OutputSet(const std::string* paths, std::size_t count, const OutputRules& rules) : count_(count) {
  if (count > kMost) throw std::invalid_argument("too many files in one output set");
  auto rulesOf = [&](std::size_t i) {
    OutputRules r = rules;
    r.inPlaceAllowed = rules.inPlaceAllowed && i == 0;
    return r;
  };
  // Every name first, so that a refused one leaves nothing created.
  for (std::size_t i = 0; i < count; ++i) CheckOutputName(paths[i], rulesOf(i));
  for (std::size_t i = 0; i < count; ++i) files_[i] = std::make_unique<OutputFile>(paths[i], rulesOf(i));
}

void OutputSet::Commit() {
  OutputFile* files[kMost];
  for (std::size_t i = 0; i < count_; ++i) files[i] = files_[i].get();
  CommitFiles(files, count_);
}

void OutputSet::CommitFiles(OutputFile* const* files, std::size_t count) {
  // Every file complete and closed before any is put in place.
  for (std::size_t i = 0; i < count; ++i) files[i]->Finish();

  // The lock of each directory involved, taken in name order so that two
  // sets never wait on each other. Taken before the signals are held back:
  // a run waiting here can still be interrupted, and removes its files.
  std::vector<std::string> directories;
  for (std::size_t i = 0; i < count; ++i) {
    if (!files[i]->inPlace_) directories.push_back(DirectoryOf(files[i]->path_));
  }
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  std::vector<FileDescriptor> locks;
  for (const std::string& directory : directories) locks.push_back(LockDirectory(directory));

  // The earlier files, held open while their names are removed, so that
  // the removal is quick and the space is given back only after the signals
  // are let through again.
  std::vector<FileDescriptor> earlierFiles;
  const CleanupSignalsBlocked blocked;
  // What was put at a name since the construction (a directory, a FIFO)
  // refuses the set before any rename.
  OutputRules replaceOnly;
  replaceOnly.inPlaceAllowed = false;
  bool taken[kMost] = {};
  for (std::size_t i = 0; i < count; ++i) {
    if (!files[i]->inPlace_) taken[i] = InspectOutputName(files[i]->path_, replaceOnly).exists;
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
      earlierFiles.emplace_back(::open(file.temporary_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      ::unlink(file.temporary_.c_str());
    }
    file.Forget();
  }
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
