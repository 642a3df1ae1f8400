#include "base/file_io.h"

#include <fcntl.h>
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
#include <system_error>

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
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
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
    if (r == 0) ThrowFileError(EIO, "ended before its size:", file.path);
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

void WriteAll(int fd, iovec* pieces, std::size_t count, const std::string& path) {
  // The kernel may take fewer bytes than asked (a huge file, a signal), so
  // the pieces are advanced past what went out and the call repeated.
  while (count > 0) {
    const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
    const ssize_t written = ::writev(fd, pieces, batch);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) ThrowWriteError(written, path);
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (left > 0) {
      pieces->iov_base = static_cast<unsigned char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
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

// True when st is the file behind standard input, output or error: a name
// such as /dev/stdout that leads there is the caller's stream, written in
// place.
bool IsStandardStream(const struct stat& st) {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat stream {};
    if (::fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

void CheckCreatableName(const std::string& path) {
  const std::size_t name = path.size() - NameStart(path);
  if (path.size() >= PATH_MAX || name > NameLimit(path)) ThrowFileError(ENAMETOOLONG, "cannot create", path);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  // What is at the final name decides between a temporary file and writing
  // in place.
  struct stat entry {};
  bool inPlace = false;
  if (::lstat(path.c_str(), &entry) == 0) {
    if (S_ISDIR(entry.st_mode)) ThrowFileError(EISDIR, "cannot create", path);
    if (S_ISLNK(entry.st_mode)) {
      // The link itself is replaced, unless it leads to a device, a FIFO, a
      // directory (refused on opening, as before) or a standard stream.
      struct stat target {};
      inPlace = ::stat(path.c_str(), &target) == 0 && (!S_ISREG(target.st_mode) || IsStandardStream(target));
    } else if (S_ISREG(entry.st_mode)) {
      inPlace = IsStandardStream(entry);
      mode_ = static_cast<int>(entry.st_mode & 0777);
    } else {
      inPlace = true;
    }
  } else if (errno != ENOENT) {
    ThrowFileError(errno, "cannot create", path);
  }
  if (inPlace) {
    fd_ = CreateTruncated(path);
    return;
  }

  // ".<name>.XXXXXX", with <name> cut where the directory's name limit or
  // PATH_MAX would not take the whole of it.
  const std::size_t start = NameStart(path);
  const std::size_t nameLength = path.size() - start;
  if (nameLength == 0) ThrowFileError(EISDIR, "cannot create", path);
  constexpr std::size_t kAdded = 8;  // the dot, the dot before the suffix and the six characters
  std::size_t kept = nameLength;
  const std::size_t limit = NameLimit(path);
  if (kept + kAdded > limit) kept = limit > kAdded ? limit - kAdded : 0;
  if (start + kept + kAdded >= PATH_MAX) kept = PATH_MAX - 1 > start + kAdded ? PATH_MAX - 1 - start - kAdded : 0;
  std::string temporary = path.substr(0, start);
  temporary += '.';
  temporary.append(path, start, kept);
  temporary += ".XXXXXX";
  char* const suffix = temporary.data() + temporary.size() - 6;

  const CleanupSignalsBlocked blocked;
  for (int attempt = 0;; ++attempt) {
    RandomSuffix(suffix);
    // 0666 as for any new file: the kernel applies the umask (and a default
    // ACL), so a new final file gets exactly what a direct create gave it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = FileDescriptor(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 100) ThrowFileError(errno, "cannot create", path);
  }
  temporary_ = std::move(temporary);
  slot_ = ListTemporary(temporary_);
}

OutputFile::~OutputFile() {
  if (temporary_.empty()) return;
  const CleanupSignalsBlocked blocked;
  ::unlink(temporary_.c_str());
  UnlistTemporary(slot_);
}

void OutputFile::Commit() {
  if (temporary_.empty()) {
    CloseChecked(std::move(fd_), path_);
    return;
  }
  if (mode_ >= 0 && ::fchmod(fd_.get(), static_cast<mode_t>(mode_)) != 0) ThrowFileError(errno, "cannot write", path_);
  CloseChecked(std::move(fd_), path_);
  const CleanupSignalsBlocked blocked;
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) ThrowFileError(errno, "cannot create", path_);
  UnlistTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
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
