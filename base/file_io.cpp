#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

}  // namespace edgeseg
