// The file layer every reader and writer goes through: owned descriptors,
// opening regular files for reading, creating files for writing, and reads and
// writes that move every byte or raise. One error convention: failures raise
// std::system_error whose text names the operation and the path, and whose
// code is the system's errno (what() reads "cannot create 'out.txt': No
// such file or directory"); a file that ends early raises
// std::system_error with EIO ("'in.txt' ended before its size").
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace edgeseg {

// An owned file descriptor, closed on destruction (-1 holds none).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Raises std::system_error for errno `error` with the text "<what> '<path>'".
[[noreturn]] void ThrowFileError(int error, const char* what, const std::string& path);

// True when path names an existing entry that is not a directory.
bool FileExists(const std::string& path);

// A regular file opened for reading, with its size when opened. A FIFO, a
// socket or a device is refused (EINVAL) without waiting for a writer: it has
// no size to read up to.
struct InputFile {
  FileDescriptor fd;
  std::size_t size = 0;
  std::string path;
};
InputFile OpenInputFile(const std::string& path);

// Reads bytes from offset on into `into`, all of them (pread: the file
// position is not used).
void ReadExactly(const InputFile& file, void* into, std::size_t bytes, std::size_t offset);

// Creates path for writing, or truncates it (permissions 0666 less the umask).
FileDescriptor CreateTruncated(const std::string& path);

// Writes all of data; a write that stores nothing or fails (a full disk)
// raises. path names the file in the message.
void WriteAll(int fd, const void* data, std::size_t size, const std::string& path);
// The same for count pieces, written in order; the pieces are advanced past
// what went out.
void WriteAll(int fd, iovec* pieces, std::size_t count, const std::string& path);

// Closes fd and raises when the close reports an error: a failing close can be
// the first report of a lost write (quota, NFS).
void CloseChecked(FileDescriptor&& fd, const std::string& path);

}  // namespace edgeseg
