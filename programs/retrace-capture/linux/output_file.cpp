// Outputs written to what their names are, with temporary files the clean-up knows of.
#include "programs/retrace-capture/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Makes FOLDER/STEM.XXXXXX.part exclusively and records it; the descriptor, or -1 with errno.
int MakeTemporary(const std::string& folder, const std::string& stem, std::string& path, int& slot) {
  std::string pattern = folder + "/" + stem.substr(0, KeptNameBytes) + ".XXXXXX.part";
  SignalsHeld held;
  const int fd = mkostemps(pattern.data(), 5, O_CLOEXEC);
  if (fd < 0) return -1;
  slot = RecordTemporary(pattern.c_str());
  if (slot < 0) {
    unlink(pattern.c_str());
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  path = pattern;
  return fd;
}

void RemoveTemporary(std::string& path, int& slot) noexcept {
  if (slot < 0) return;
  SignalsHeld held;
  unlink(path.c_str());
  ForgetTemporary(slot);
  slot = -1;
  path.clear();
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
    if (stat(name.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (access(name.c_str(), W_OK) != 0) return std::strerror(errno);
    return {};
  }
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (S_ISSOCK(st.st_mode)) return "it is a socket";
    if (access(target.c_str(), W_OK) != 0) return std::strerror(errno);
    if (S_ISREG(st.st_mode) && access(Parent(target).c_str(), W_OK | X_OK) != 0)
      return "folder not writable: " + Parent(target);
    return {};
  }
  if (errno != ENOENT) return std::strerror(errno);
  const std::string folder = Parent(target);
  if (stat(folder.c_str(), &st) != 0) return "no such folder: " + folder;
  if (!S_ISDIR(st.st_mode)) return "not a folder: " + folder;
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "folder not writable: " + folder;
  return {};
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
  bool exists = stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) Fail("it is a folder");
  if (descriptor) {
    // What an open descriptor is (standard output, say) is written as it is, without a
    // temporary name: none can be made beside it.
    fd_ = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail(errno);
    direct_ = true;
    folder_ = ScratchFolder();
    return;
  }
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
  const int fd = MakeTemporary(folder_, LastPart(target_), temporary_, slot_);
  if (fd < 0) Fail(errno);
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
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
      error = errno;
      unlink(temporary_.c_str());
    }
    ForgetTemporary(slot_);
    slot_ = -1;
  }
  temporary_.clear();
  if (error) Fail(error);
}

void OutputFile::Abandon() noexcept {
  buffer_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  RemoveTemporary(temporary_, slot_);
}

void WriteOutputFile(const std::string& name, const void* data, size_t size) {
  OutputFile file;
  file.Open(name);
  file.Write(data, size);
  file.Commit();
}

int ScratchFile::Create(const std::string& folder, const std::string& stem) {
  Remove();
  const int fd = MakeTemporary(folder, stem, path_, slot_);
  if (fd < 0)
    throw std::runtime_error("cannot write " + folder + "/" + stem + ".XXXXXX.part: " + std::strerror(errno));
  return fd;
}

void ScratchFile::Remove() noexcept { RemoveTemporary(path_, slot_); }

std::string NameInFolder(const std::string& path) { return LastPart(path); }

std::string ScratchFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace retrace::capture
