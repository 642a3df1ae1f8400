// The file layer every reader and writer goes through: owned descriptors,
// opening regular files for reading, creating files for writing, and reads and
// writes that move every byte or raise. One error convention: failures raise
// std::system_error whose text names the operation and the path, and whose
// code is the system's errno (what() reads "cannot create 'out.txt': No
// such file or directory"); a file that ends early raises
// std::system_error with EIO ("'in.txt' ended before its size").
//
// Output files appear whole or not at all: OutputFile writes a temporary file
// beside the final name and renames it over that name once it is complete
// and closed. The temporary files of the process are listed in a fixed table
// that a signal handler can read, so that SIGINT, SIGTERM and SIGHUP remove
// them before the process ends.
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
// no size to read up to. A regular file that reports size 0 may still have
// content (the pseudo files of /proc and /sys): it is read to its end into
// an anonymous in-memory file, which then stands in for it (at most
// kMaxUnsizedBytes; more raises EFBIG).
struct InputFile {
  FileDescriptor fd;
  std::size_t size = 0;
  std::string path;
};
inline constexpr std::size_t kMaxUnsizedBytes = std::size_t{64} << 20;
InputFile OpenInputFile(const std::string& path);

// Reads bytes from offset on into `into`, all of them (pread: the file
// position is not used).
void ReadExactly(const InputFile& file, void* into, std::size_t bytes, std::size_t offset);

// Creates path for writing, or truncates it (permissions 0666 less the umask).
FileDescriptor CreateTruncated(const std::string& path);

// Raises ENAMETOOLONG ("cannot create") when path cannot be created because
// its last component is longer than its directory allows (pathconf
// _PC_NAME_MAX; NAME_MAX when the directory cannot be asked, for example
// because it does not exist) or the whole path is PATH_MAX bytes or more.
void CheckCreatableName(const std::string& path);

// A file written under a temporary name and put in place by Commit().
//
// Where path is absent, a regular file, or a symbolic link to anything but a
// device or FIFO, the data goes to ".<name>.XXXXXX" (six random letters and
// digits) in path's directory, created exclusively with O_NOFOLLOW; Commit
// gives it the permission bits of the file it replaces (a new file keeps
// 0666 less the umask, applied at creation), closes it, reporting any error,
// and renames it over path: a symbolic link at path is replaced, not
// followed. The temporary name's copy of <name> is shortened where the full
// one would exceed the directory's name limit. Without Commit, the
// destructor removes the temporary file: a failure never leaves a partial
// file under path, and an earlier file at path stays as it was.
//
// Where path names a device, a FIFO or standard output, standard input or
// standard error (also through links such as /dev/stdout), it is opened and
// written in place as CreateTruncated does. A directory at path raises
// EISDIR. There is no fsync: the file is whole against a failed write or a
// killed process, not against a power loss.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Empty when writing in place.
  const std::string& temporaryPath() const { return temporary_; }
  void Commit();

 private:
  std::string path_;
  std::string temporary_;
  FileDescriptor fd_;
  int mode_ = -1;    // permission bits to give the file on Commit, or -1
  int slot_ = -1;    // entry in the table of temporary files, or -1
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP (where they are not
// ignored) that remove the process's temporary output files and then end the
// process by the same signal with its default action, so the parent sees the
// usual status. For the program's main; the library installs nothing.
void RemoveTemporaryFilesOnSignals();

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
