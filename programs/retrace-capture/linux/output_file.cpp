// Outputs written to what their names are, with temporary files the clean-up knows of.
#include "programs/retrace-capture/output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "programs/retrace-capture/cleanup.hpp"

namespace retrace::capture {
namespace {

constexpr size_t BufferBytes = 1 << 16;
// Symlinks followed before the name counts as a loop, as the kernel counts them.
constexpr int MaxLinks = 40;
// A temporary name keeps at most this much of the target's name, to stay within NAME_MAX.
constexpr size_t KeptNameBytes = 200;

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `path` lies in /proc, whose links (/proc/self/fd/1, behind /dev/stdout) name open
// descriptors rather than paths: a pipe's reads "pipe:[...]", a removed file's "... (deleted)".
bool InProc(const std::string& path) {
  char* real = realpath(Parent(path).c_str(), nullptr);
  const bool in = real && std::strncmp(real, "/proc/", 6) == 0;
  std::free(real);
  return in;
}

// The descriptor of this process that a /proc link names (/proc/self/fd/1, reached through
// /dev/stdout or /dev/fd/1), or -1 for any other name. Such a descriptor is written through
// as it is open, at its offset and with its flags: opened anew it would start at offset 0.
int OwnDescriptor(const std::string& link) {
  char* real = realpath(Parent(link).c_str(), nullptr);
  if (!real) return -1;
  const std::string folder = real;
  std::free(real);
  const std::string self = "/proc/" + std::to_string(getpid());
  const bool own = folder == self + "/fd" ||
                   (folder.rfind(self + "/task/", 0) == 0 && folder.size() > 3 &&
                    folder.compare(folder.size() - 3, 3, "/fd") == 0);
  const std::string number = LastPart(link);
  if (!own || number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int fd = std::stoi(number);
  return fcntl(fd, F_GETFD) >= 0 ? fd : -1;
}

bool OpenForWriting(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Whether this process may put another file in place of the existing file `st` in `folder`:
// in a sticky folder (/tmp) only the file's owner, the folder's owner or root may.
bool MayReplace(const struct stat& st, const struct stat& folder) {
  const uid_t me = geteuid();
  return !(folder.st_mode & S_ISVTX) || me == 0 || st.st_uid == me || folder.st_uid == me;
}

// `name` with the symlinks of its last part followed; false with errno set when they loop.
// `descriptor` is set when the chain reaches a link of /proc: that one is left for the kernel
// to follow, and the name is opened as it is.
bool FollowLinks(const std::string& name, std::string& target, bool& descriptor) {
  target = name;
  descriptor = false;
  for (int hop = 0; hop < MaxLinks; ++hop) {
    struct stat st{};
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    if (InProc(target)) {
      descriptor = true;
      return true;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = readlink(target.c_str(), link.data(), link.size());
      if (n < 0) return false;
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    target = !link.empty() && link[0] == '/' ? link : Parent(target) + "/" + link;
  }
  errno = ELOOP;
  return false;
}

mode_t Umask() {
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

// Opens `folder` to make, rename and remove files in by their names alone, so that they are
// found there even when the folder is moved or renamed meanwhile; -1 with errno.
int OpenFolder(const std::string& folder) { return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Makes STEM.XXXXXX.part in the folder `dir` exclusively and records it; its descriptor, or
// -1 with errno. `name` gets the name made.
int MakeTemporary(int dir, const std::string& stem, std::string& name, int& slot) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(attempt);
      for (int i = 0; i < 6; ++i) random[i] = static_cast<uint8_t>(mix >> (8 * i));
    }
    std::string candidate = stem.substr(0, KeptNameBytes) + ".";
    for (uint8_t r : random) candidate += letters[r % (sizeof letters - 1)];
    candidate += ".part";
    SignalsHeld held;
    const int fd = openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    slot = RecordTemporary(dir, candidate.c_str());
    if (slot < 0) {
      unlinkat(dir, candidate.c_str(), 0);
      close(fd);
      errno = ENAMETOOLONG;
      return -1;
    }
    name = candidate;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

void RemoveTemporary(int dir, std::string& name, int& slot) noexcept {
  if (slot < 0) return;
  SignalsHeld held;
  unlinkat(dir, name.c_str(), 0);
  ForgetTemporary(slot);
  slot = -1;
  name.clear();
}

void CloseFolder(int& dir) noexcept {
  if (dir >= 0) close(dir);
  dir = -1;
}

}  // namespace

std::string FolderRefusal(const std::string& folder) {
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "no such folder: " + folder;
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "folder not writable: " + folder;
  return {};
}

std::string OutputRefusal(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (name.back() == '/') return "it names a folder";
  std::string target;
  bool descriptor = false;
  if (!FollowLinks(name, target, descriptor)) return std::strerror(errno);
  struct stat st{};
  if (descriptor) {
    const int own = OwnDescriptor(target);
    if (own >= 0) {
      if (fstat(own, &st) != 0) return std::strerror(errno);
      if (S_ISDIR(st.st_mode)) return "it is a folder";
      if (!OpenForWriting(own)) return "descriptor " + std::to_string(own) + " is not open for writing";
      return {};
    }
    if (stat(name.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (access(name.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
  }
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (S_ISSOCK(st.st_mode)) return "it is a socket";
    if (access(target.c_str(), W_OK) != 0) return std::strerror(errno);
    if (S_ISREG(st.st_mode)) {
      struct stat folder{};
      if (access(Parent(target).c_str(), W_OK | X_OK) != 0 || stat(Parent(target).c_str(), &folder) != 0)
        return "folder not writable: " + Parent(target);
      if (!MayReplace(st, folder))
        return "it belongs to another user, and only they may replace it in " + Parent(target);
    }
    return {};
  }
  if (errno != ENOENT) return std::strerror(errno);
  const std::string folder = Parent(target);
  if (stat(folder.c_str(), &st) != 0) return "no such folder: " + folder;
  if (!S_ISDIR(st.st_mode)) return "not a folder: " + folder;
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "folder not writable: " + folder;
  return {};
}

std::string OutputIdentity(const std::string& name) {
  std::string target;
  bool descriptor = false;
  if (!FollowLinks(name, target, descriptor)) return {};
  struct stat st{};
  const int own = descriptor ? OwnDescriptor(target) : -1;
  const bool found = own >= 0 ? fstat(own, &st) == 0 : stat(descriptor ? name.c_str() : target.c_str(), &st) == 0;
  auto id = [](const struct stat& s) { return std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino); };
  if (found) return S_ISCHR(st.st_mode) ? std::string() : id(st);
  // A new file: its folder and its name there.
  struct stat folder{};
  if (descriptor || stat(Parent(target).c_str(), &folder) != 0) return {};
  return id(folder) + "/" + LastPart(target);
}

void OutputFile::Open(const std::string& name) {
  Abandon();
  name_ = name;
  direct_ = false;
  if (name.empty() || name.back() == '/') Fail("it names a folder");
  bool descriptor = false;
  if (!FollowLinks(name, target_, descriptor)) Fail(std::strerror(errno));
  folder_ = Parent(target_);
  struct stat st{};
  if (descriptor) {
    // What an open descriptor is (standard output, say) is written as it is, without a
    // temporary name: none can be made beside it. One of this process's own is written
    // through, at its offset; one of another process's is opened.
    const int own = OwnDescriptor(target_);
    if (own >= 0 && !OpenForWriting(own)) Fail("descriptor " + std::to_string(own) + " is not open for writing");
    fd_ = own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, 3) : open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail(errno);
    if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) Fail("it is a folder");
    direct_ = true;
    folder_ = ScratchFolder();
    return;
  }
  bool exists = stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) Fail("it is a folder");
  if (exists && !S_ISREG(st.st_mode)) {
    const int fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) Fail(errno);
    struct stat opened{};
    if (fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode)) {
      fd_ = fd;
      direct_ = true;
      return;
    }
    // It became a regular file meanwhile: written as one.
    close(fd);
    exists = stat(target_.c_str(), &st) == 0;
  }
  const mode_t mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : (0666 & ~Umask());
  folderFd_ = OpenFolder(folder_);
  if (folderFd_ < 0) Fail(errno);
  const int fd = MakeTemporary(folderFd_, LastPart(target_), temporaryName_, slot_);
  if (fd < 0) Fail(errno);
  temporary_ = folder_ + "/" + temporaryName_;
  fd_ = fd;
  if (fchmod(fd_, mode) != 0) Fail(errno);
}

void OutputFile::Fail(int error) { Fail(std::strerror(error)); }

void OutputFile::Fail(const std::string& reason) {
  Abandon();
  throw std::runtime_error("cannot write " + name_ + ": " + reason);
}

void OutputFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  if (buffer_.size() >= BufferBytes) Flush();
}

void OutputFile::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  Flush();
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
}

void OutputFile::Append(const std::string& path) {
  Flush();
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail(errno);
  buffer_.resize(BufferBytes);
  for (;;) {
    const ssize_t n = read(in, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(in);
      Fail(error);
    }
    if (n == 0) break;
    buffer_.resize(static_cast<size_t>(n));
    try {
      Flush();
    } catch (...) {
      close(in);
      throw;
    }
    buffer_.resize(BufferBytes);
  }
  close(in);
  buffer_.clear();
}

void OutputFile::Commit() {
  if (fd_ < 0) return;
  Flush();
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) Fail(errno);
  if (direct_) return;
  int error = 0;
  {
    SignalsHeld held;
    if (renameat(folderFd_, temporaryName_.c_str(), folderFd_, LastPart(target_).c_str()) != 0) {
      error = errno;
      unlinkat(folderFd_, temporaryName_.c_str(), 0);
    }
    ForgetTemporary(slot_);
    slot_ = -1;
  }
  temporary_.clear();
  temporaryName_.clear();
  CloseFolder(folderFd_);
  if (error) Fail(error);
}

void OutputFile::Abandon() noexcept {
  buffer_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  RemoveTemporary(folderFd_, temporaryName_, slot_);
  temporary_.clear();
  CloseFolder(folderFd_);
}

void WriteOutputFile(const std::string& name, const void* data, size_t size) {
  OutputFile file;
  file.Open(name);
  file.Write(data, size);
  file.Commit();
}

PreparedFolder::PreparedFolder(const std::string& folder)
    : folderFd_(OpenFolder(folder)), mode_(0666 & ~Umask()) {}  // the umask read here, before any worker runs

PreparedFolder::~PreparedFolder() { CloseFolder(folderFd_); }

int PreparedFolder::Prepare(const void* data, size_t size) const noexcept {
  if (folderFd_ < 0) return -1;
  const int fd = openat(folderFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The mode a new output gets from Open, whatever the umask did to O_TMPFILE's.
  bool ok = fchmod(fd, static_cast<mode_t>(mode_)) == 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PreparedFolder::Name(int fd, const std::string& name) const noexcept {
  if (fd < 0) return false;
  bool named = false;
  if (folderFd_ >= 0 && !name.empty() && name.find('/') == std::string::npos) {
    // Linked under its name only where there is none yet (a link never replaces): a file,
    // link or device already there goes the usual way, which writes to what that name is.
    // Stamped now, so that the files' times follow the order they are named in, as when each
    // was written whole in turn.
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    named = futimens(fd, nullptr) == 0 && linkat(AT_FDCWD, self, folderFd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  close(fd);
  return named;
}

void PreparedFolder::Drop(int fd) noexcept {
  if (fd >= 0) close(fd);
}

int ScratchFile::Create(const std::string& folder, const std::string& stem) {
  Remove();
  folderFd_ = OpenFolder(folder);
  const int fd = folderFd_ < 0 ? -1 : MakeTemporary(folderFd_, stem, name_, slot_);
  if (fd < 0) {
    const int error = errno;
    CloseFolder(folderFd_);
    throw std::runtime_error("cannot write " + folder + "/" + stem + ".XXXXXX.part: " + std::strerror(error));
  }
  path_ = folder + "/" + name_;
  return fd;
}

void ScratchFile::Remove() noexcept {
  RemoveTemporary(folderFd_, name_, slot_);
  path_.clear();
  CloseFolder(folderFd_);
}

std::string NameInFolder(const std::string& path) { return LastPart(path); }

std::string ScratchFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

FILE* UnnamedScratchFile() {
  const std::string folder = ScratchFolder();
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, removed at once.
    const int dir = OpenFolder(folder);
    std::string name;
    int slot = -1;
    fd = dir < 0 ? -1 : MakeTemporary(dir, "retrace-capture", name, slot);
    if (fd >= 0) RemoveTemporary(dir, name, slot);
    if (dir >= 0) close(dir);
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w+b");
  if (!file) close(fd);
  return file;
}

}  // namespace retrace::capture
