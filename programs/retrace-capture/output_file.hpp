// Every file the capture writes goes through here, and is written to what its name is:
//  - a symlink is followed to its target, which gets the data (the link stays);
//  - a regular file, new or not, is written under a unique temporary name made exclusively in
//    the target's folder, and renamed over the target only when complete;
//  - a character device, a FIFO or anything else that is not a regular file is written
//    directly, with no temporary name and no rename.
// A failed write throws std::runtime_error("cannot write NAME: reason") and the temporary file
// goes; until then it is recorded for the clean-up (cleanup.hpp), so no way out leaves it.
// One file per host: linux/output_file.cpp, windows/output_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace retrace::capture {

// What can be told before the run: empty when NAME can be written, else why not (the name is
// a folder, its folder is missing or not writable, the file there is another user's in a
// sticky folder, ...).
std::string OutputRefusal(const std::string& name);
// The same for a folder that files are to be made in: "no such folder: F", "folder not
// writable: F", or empty.
std::string FolderRefusal(const std::string& folder);

// What NAME writes to, the same for two names of one file (a link and its target, /dev/stdout
// and the file standard output is open on, a new file's folder and name): empty for a
// character device (/dev/null, a terminal), which several outputs may share.
std::string OutputIdentity(const std::string& name);

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Abandon(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Open(const std::string& name);
  bool IsOpen() const { return fd_ >= 0; }
  // Written straight to a device or a FIFO: no temporary name, no going back.
  bool Direct() const { return direct_; }
  const std::string& Name() const { return name_; }
  // The folder the target is in, and (not Direct) the temporary file's path, for a program
  // that writes the file itself.
  const std::string& Folder() const { return folder_; }
  const std::string& TemporaryPath() const { return temporary_; }

  void Write(const void* data, size_t size);
  // Writes over bytes already written (not Direct).
  void WriteAt(uint64_t offset, const void* data, size_t size);
  // Appends the bytes of the file at `path`.
  void Append(const std::string& path);
  // Completes the file: flushed, closed, and given its name.
  void Commit();
  // Drops it: closed, the temporary file removed. What a direct output got stays there.
  void Abandon() noexcept;

 private:
  void Flush();
  [[noreturn]] void Fail(int error);
  [[noreturn]] void Fail(const std::string& reason);

  std::string name_, target_, folder_, temporary_, temporaryName_;
  int fd_ = -1;
  int folderFd_ = -1;  // the target's folder, where the temporary file is made and renamed
  int slot_ = -1;
  bool direct_ = false;
  std::vector<uint8_t> buffer_;
};

// A file written whole: opened, written and committed.
void WriteOutputFile(const std::string& name, const void* data, size_t size);

// Files written ahead, on any thread, as unnamed files in one folder, and named later one by
// one on the thread that made the object (in the order the names are to appear). An unnamed
// file needs no clean-up: it is gone when its descriptor is closed, on every way out. Where
// the folder's file system makes none (or on a host without them), Prepare gives -1 and the
// caller writes the file the usual way.
class PreparedFolder {
 public:
  explicit PreparedFolder(const std::string& folder);
  ~PreparedFolder();
  PreparedFolder(const PreparedFolder&) = delete;
  PreparedFolder& operator=(const PreparedFolder&) = delete;

  // An unnamed file in the folder holding `data`, with the mode a new output gets; its
  // descriptor (the caller's to close), or -1. Safe on any thread.
  int Prepare(const void* data, size_t size) const noexcept;
  // Gives the file of `fd` the name `name` (a name in the folder) when nothing has it yet;
  // false when something does or it cannot be named, and the caller writes it the usual way.
  // Closes `fd` either way.
  bool Name(int fd, const std::string& name) const noexcept;
  // Closes a prepared file that is not to be named: it is gone.
  static void Drop(int fd) noexcept;

 private:
  int folderFd_ = -1;
  unsigned mode_ = 0;
};

// A temporary file of the capture's own (the video's streams before they are joined), made
// exclusively in `folder` and removed by Remove, by the destructor or by the clean-up.
class ScratchFile {
 public:
  ScratchFile() = default;
  ~ScratchFile() { Remove(); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Makes FOLDER/STEM.XXXXXX.part; returns its descriptor (the caller owns it).
  int Create(const std::string& folder, const std::string& stem);
  const std::string& Path() const { return path_; }
  void Remove() noexcept;

 private:
  std::string path_, name_;
  int folderFd_ = -1;
  int slot_ = -1;
};

// The last part of a path: after the last '/' (Windows: '/' or '\\').
std::string NameInFolder(const std::string& path);

// The folder for scratch files beside an output written directly: $TMPDIR or /tmp (Windows:
// the user's temporary folder).
std::string ScratchFolder();

// An unnamed file in the scratch folder, read and written, gone when closed; null with errno.
FILE* UnnamedScratchFile();

}  // namespace retrace::capture
