// The file layer every reader and writer goes through: owned descriptors,
// opening regular files for reading, creating files for writing, and reads and
// writes that move every byte or raise. One error convention: failures raise
// std::system_error whose text names the operation and the path, and whose
// code is the system's errno (what() reads "cannot create 'out.txt': No
// such file or directory"); a file that ends before the size it had when
// opened raises std::system_error with EIO ("'in.txt' ended at byte 10 while
// it was read; it had 20 bytes when opened (was it changed during the run?)").
//
// Output files appear whole or not at all, and the files of one result
// appear together: each OutputFile is written as an unnamed file in the final
// name's directory (O_TMPFILE; a named temporary file where the file system
// lacks it) and is put in place only by Commit, of the one file or of a whole
// OutputSet. Nothing is written through a symbolic link at a final name.
// The directory of the final names is opened once, when the output is made,
// and every later check, temporary file, link, rename, removal and the lock
// go through that descriptor: whatever happens to the path afterwards (a
// directory on it swapped for a link), the files go only into the directory
// that was checked. (A link already on the path when the output is made is
// followed, as for any path.) The named temporary files of the process are
// listed in a fixed table that a signal handler can read, so that SIGINT,
// SIGTERM and SIGHUP remove them before the process ends.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace edgeseg {

// The directory of output names, opened once (defined in file_io.cpp).
struct OutputDirectory;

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

// True when path names an existing entry that is not a directory, and when
// a directory on the way cannot be searched (EACCES): such a file may exist
// and is then one the caller cannot read, not a missing one.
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

// Raises ENAMETOOLONG ("cannot create") when path cannot be created because
// its last component is longer than its directory allows (pathconf
// _PC_NAME_MAX; NAME_MAX when the directory cannot be asked, for example
// because it does not exist) or the whole path is PATH_MAX bytes or more.
void CheckCreatableName(const std::string& path);

// How an OutputFile may treat what it finds at its final name.
struct OutputRules {
  // A character or block device or a FIFO found at the name itself (not
  // through a link) is written in place. Otherwise such a file is refused:
  // only a name the caller gave directly may be one.
  bool inPlaceAllowed = true;
  // Prefer an unnamed temporary file (O_TMPFILE); false always uses a named
  // one (for tests of the file systems that lack O_TMPFILE).
  bool unnamedTemporary = true;
};

// Checks, without creating anything, that an OutputFile at path can be
// created and later put in place; raises std::system_error ("cannot create
// '<path>': ...") when it cannot (std::invalid_argument "the output name is
// empty" for an empty path):
// - a name longer than CheckCreatableName allows (ENAMETOOLONG);
// - a directory at path, or a symbolic link to one (EISDIR);
// - a symbolic link to a device, FIFO or socket ("symbolic link to a device
//   or FIFO, not followed:", EINVAL); a link to a regular file or to nothing
//   is replaced by the new file, never followed;
// - a device or FIFO where rules.inPlaceAllowed is false, or a socket
//   ("not a regular file:", EINVAL);
// - a directory that is missing or that the caller cannot write and search
//   (its errno), or a sticky directory where another user's file at path
//   cannot be replaced (EPERM);
// - a directory that the caller can write and search but not read (its
//   errno; "the outputs' lock needs to read the directory of '<path>'"):
//   the lock that keeps concurrent sets apart needs a readable directory,
//   and the files are not put there without it.
void CheckOutputName(const std::string& path, const OutputRules& rules = {});

// How a file took its final name: linked there (an unnamed file at a free
// name), renamed to a free name, exchanged with the earlier file (which then
// has the temporary name), or renamed over it (where the file system cannot
// exchange; cannot be undone).
enum class Placed { kNone, kLinked, kCreated, kExchanged, kReplaced };

// A file written apart from its final name and put in place by Commit().
//
// The construction checks the name (CheckOutputName) and creates the file:
// - unnamed (O_TMPFILE) in path's directory where the file system allows,
//   so that a killed process leaves nothing of it. Commit links it at path
//   when the name is free; to replace a file it links it under
//   ".<name>.XXXXXX" (six random letters and digits) and exchanges the two
//   names, and the earlier file, now under the temporary name, is removed
//   once every file of the set is in place; else
// - named ".<name>.XXXXXX" from the start, created exclusively with
//   O_NOFOLLOW, and renamed (or exchanged) by Commit.
// The copy of <name> is shortened where the full one would exceed the
// directory's name limit. Either way the file is created with the permission
// bits it will end with: those of the regular file it replaces when the
// caller owns that file, else 0666 less the umask (and a default ACL), as for
// any new file. Commit closes it first, reporting any error. Without Commit,
// the destructor removes the temporary file: a failure never leaves a
// partial file under path, and an earlier file at path stays as it was.
//
// A device or FIFO at path (allowed by the rules) is opened without waiting
// (a FIFO without a reader raises ENXIO at once) and written in place. There
// is no fsync: the file is whole against a failed write or a killed
// process, not against a power loss.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path, const OutputRules& rules = {});
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool inPlace() const { return inPlace_; }
  // The temporary file's name: empty when writing in place, and for an
  // unnamed file until Commit links it.
  const std::string& temporaryPath() const { return temporary_; }
  // Reads up to `bytes` of the start of the regular file now at the final
  // name (not through a link, through the directory that was checked) into
  // `into`, for a caller that must know what it would replace; returns the
  // count read: 0 when the name is free or holds a link, a directory, a
  // device or an empty file. Raises ("cannot read '<path>'") when a regular
  // file is there and cannot be opened or read: what cannot be checked is
  // not replaced blindly.
  std::size_t ReadEarlier(void* into, std::size_t bytes) const;
  void Commit();
  // What the last Commit could not do but did not need to fail for: a
  // directory that could not be locked, an earlier file left under its
  // temporary name. One line each, for the caller to pass on.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  friend class OutputSet;
  // Made in `directory` (opened by the OutputSet), or in a directory of its
  // own when that is null.
  OutputFile(const std::string& path, const OutputRules& rules, std::shared_ptr<OutputDirectory> directory);
  void OpenInPlace();
  // False where the file system (or a missing /proc) allows no O_TMPFILE.
  bool CreateUnnamed();
  // The temporary file's name in the directory, listed for the signal
  // handler.
  void SetTemporary(std::string name);
  void CreateNamed();
  // Closes the file, reporting any error (an unnamed one stays open under
  // a second descriptor, to be linked).
  void Finish();
  // The file under its final name, and how, so that TakeBack can undo it;
  // `taken`: something was at the name when it was last checked.
  Placed PutInPlace(bool taken);
  void TakeBack(Placed placed);
  // Links the unnamed file under a temporary name, listed for the signal
  // handler.
  void LinkTemporary();
  std::string LinkSource() const;
  void Forget();  // the temporary name is gone (renamed or removed)

  std::string path_;
  std::string name_;                            // path's last component, the name in directory_
  std::string temporary_;                       // the temporary file's path, for messages
  std::string temporaryName_;                   // and its name in directory_
  std::shared_ptr<OutputDirectory> directory_;  // null only when written in place
  std::vector<std::string> warnings_;
  FileDescriptor fd_;
  bool inPlace_ = false;
  bool unnamed_ = false;       // made with O_TMPFILE
  FileDescriptor linkable_;    // an unnamed file's descriptor after Finish
  std::string nextTemporary_;  // and the temporary name it takes if it replaces a file
  int mode_ = -1;              // permission bits to create with, or -1 for a new file's
  int slot_ = -1;              // entry in the table of temporary files, or -1
};

// The files of one result, all new or none (against failures and the
// cleanup signals; SIGKILL during the renames, a few system calls, can still
// split a set). The construction checks every
// name (CheckOutputName) before it creates any file, so that a name that
// cannot take its file refuses the whole set before anything is written;
// only the first name may be a device or FIFO written in place. Commit()
// closes every file, reporting any error, and only when all are complete
// renames them over their final names one after another, holding an advisory
// lock (flock) on their directory, so that sets committed at once into the
// same names never mix. Each directory is opened once, by the construction,
// and the names in it share its descriptor. The names are checked again under the lock, and a
// rename that still fails puts back the files already renamed (where the
// file system can exchange two names; renameat2 RENAME_EXCHANGE). Without a
// complete Commit, the destructor removes every temporary file: the earlier
// files at the names stay exactly as they were. SIGINT, SIGTERM and SIGHUP
// are held back from the calling thread during the renames, so that a
// signal ends the process after the whole set is in place, not inside it.
class OutputSet {
 public:
  OutputSet(const std::string* paths, std::size_t count, const OutputRules& rules = {});
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;

  std::size_t size() const { return count_; }
  OutputFile& operator[](std::size_t i) { return *files_[i]; }
  void Commit();
  // As OutputFile::warnings, for the whole set.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The files the last Commit replaced, held open since it removed their
  // names: their space (every page and block of an earlier set, a tenth of
  // a second to give back for the largest images) is given back only when
  // these are closed, which the caller may leave for later; the set's end
  // closes those not taken.
  std::vector<FileDescriptor> TakeReplaced() { return std::move(replaced_); }

 private:
  friend class OutputFile;
  // replaced: where the replaced files are held (null: closed at the end of
  // the call, once the cleanup signals are let through).
  static void CommitFiles(OutputFile* const* files, std::size_t count, std::vector<std::string>& warnings,
                          std::vector<FileDescriptor>* replaced);
  static constexpr std::size_t kMost = 8;
  std::unique_ptr<OutputFile> files_[kMost];
  std::size_t count_ = 0;
  std::vector<std::string> warnings_;
  std::vector<FileDescriptor> replaced_;
};

// Moves the entries `names` (files or whole directories) of `staging`, a
// directory inside `directory`, to the same names in `directory`: all or
// none, each only onto a free name (what is there is never replaced), under
// the directory's lock (as OutputSet's) with the cleanup signals held back.
// When one cannot move, those moved already go back to staging and the
// error is raised ("cannot create '<directory>/<name>'"). Both directories
// are opened once and each name is taken relative to them, so that a link
// put on the way meanwhile is never followed (a link at `staging` itself is
// refused). For results too large for one file, written entry by entry into
// a staging directory first. Returns the warnings of the lock, one line each.
std::vector<std::string> PlaceNewEntries(const std::string& directory, const std::string& staging,
                                         const std::vector<std::string>& names);

// Installs handlers for SIGINT, SIGTERM and SIGHUP (where they are not
// ignored) that remove the process's temporary output files and then end the
// process by the same signal with its default action, so the parent sees the
// usual status. For the program's main; the library installs nothing.
void RemoveTemporaryFilesOnSignals();

// Writes all of data; a write that stores nothing or fails (a full disk)
// raises. path names the file in the message.
void WriteAll(int fd, const void* data, std::size_t size, const std::string& path);
// The same at byte `offset` of the file, whatever its position (which stays
// as it was): several threads may write their own parts of one file at once.
void WriteAllAt(int fd, const void* data, std::size_t size, uint64_t offset, const std::string& path);
// The same for count pieces, written in order; the pieces are advanced past
// what went out.
void WriteAll(int fd, iovec* pieces, std::size_t count, const std::string& path);

// The same for pieces at byte `offset` of the file.
void WriteAllAt(int fd, iovec* pieces, std::size_t count, uint64_t offset, const std::string& path);

// Allocates the blocks of a file that is about to receive `bytes` in all,
// and sets its size to that, where the file system can (fallocate): writes
// into blocks already allocated skip the file system's reservation of every
// block, which costs about a quarter of a buffered write, and a disk too
// full for the whole file refuses it before anything is written (raised as
// a write to path is). Does nothing where the file or the file system
// cannot allocate ahead (a pipe, a device, some network file systems).
void ReserveFileBytes(int fd, uint64_t bytes, const std::string& path);

// Appends bytes to a file in writes that end on multiples of kBlockBytes of
// what it has written, all but the last (Finish): a write that ends inside a
// page makes the kernel cache the file in smaller pieces than it could, at
// a cost in time per byte. Bytes short of a block wait in a buffer of its
// own. Failures raise as WriteAll's do.
class BlockWriter {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

  // fd and path must outlive the writer.
  BlockWriter(int fd, const std::string& path);
  void Append(const void* data, std::size_t size);
  // Writes the bytes still waiting.
  void Finish();

 private:
  int fd_;
  const std::string& path_;
  std::unique_ptr<unsigned char[]> waiting_;
  std::size_t waitingBytes_ = 0;
};

// Closes fd and raises when the close reports an error: a failing close can be
// the first report of a lost write (quota, NFS).
void CloseChecked(FileDescriptor&& fd, const std::string& path);

}  // namespace edgeseg
