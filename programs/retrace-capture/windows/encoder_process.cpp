// The encoder as a child process on Windows (CreateProcessW, no shell): pictures go to its
// standard input through a pipe (Windows has no descriptor 3 to hand a child, so "pipe:3" in
// its arguments becomes "pipe:0"); its messages go to a temporary file kept for the report of
// a failure. Only the three handles meant for it are inherited.
#include "programs/retrace-capture/encoder_process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/host/windows/text.hpp"
#include "programs/retrace-capture/cleanup.hpp"

namespace retrace::capture {
namespace {

using platform::Utf8;
using platform::SystemMessage;
using platform::Wide;

// The processes started, by id; each handle is held until the process is forgotten.
std::mutex processLock;
// Owns the handles: Start puts one in and only DropProcess closes it. ProcessOf lends a handle
// out, so its callers must not close it.
std::map<pid_t, HANDLE> processes;

// Null when the id is not in the table, so callers test the result before waiting on it or ending
// it.
HANDLE ProcessOf(pid_t pid) {
  std::lock_guard lock(processLock);
  const auto it = processes.find(pid);
  return it == processes.end() ? nullptr : it->second;
}

void DropProcess(pid_t pid) {
  std::lock_guard lock(processLock);
  const auto it = processes.find(pid);
  if (it == processes.end()) return;
  CloseHandle(it->second);
  processes.erase(it);
}

// One argument quoted as the C run-time's command-line parser reads it back.
std::wstring Quoted(const std::wstring& argument) {
  // An empty argument has to be quoted too, as "", or it would vanish from the command line and
  // shift those after it.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser only in front of a quote, so a run is counted until
    // the next character shows which case it is. One backslash and a quote become 1 * 2 + 1 = 3
    // backslashes and the quote; before any other character the run stays as it was.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // A run at the end meets the closing quote, so it is doubled to keep that quote a delimiter: a
  // folder path with a space that ends in one backslash gets two.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = SearchPathW(nullptr, Wide(name).c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return {};
    // On success the result is the length without the terminating null; when the buffer is too
    // small it is the size needed with it. So only a value below the buffer's size means the path
    // is there, and otherwise the search runs again with more room.
    if (n < found.size()) {
      found.resize(n);
      return Utf8(found);
    }
    found.resize(n + 1);
  }
}

EncoderProcess::~EncoderProcess() { Kill(); }

void EncoderProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring command = Quoted(Wide(program));
  for (const std::string& a : arguments) command += L" " + Quoted(Wide(a == "pipe:3" ? "pipe:0" : a));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE pictureRead = nullptr, pictureWrite = nullptr;
  // Whole pictures in flight mean fewer wake-ups.
  if (!CreatePipe(&pictureRead, &pictureWrite, &inherit, 1 << 20))
    throw std::runtime_error("cannot make a pipe: " + SystemMessage(GetLastError()));
  // The child must not inherit the writing end: holding it, the child would never see the end of
  // its own input, and Finish would wait for ever.
  SetHandleInformation(pictureWrite, HANDLE_FLAG_INHERIT, 0);
  // The messages: a temporary file the child writes and this process reads back.
  wchar_t folder[MAX_PATH + 1], path[MAX_PATH + 1];
  HANDLE messages = INVALID_HANDLE_VALUE;
  // If no temporary file can be had the encoder still runs, with its messages sent to NUL, and a
  // failure is then told by its exit code.
  if (GetTempPathW(MAX_PATH + 1, folder) && GetTempFileNameW(folder, L"rtr", 0, path))
    messages = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  const HANDLE quiet = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  const HANDLE out = messages != INVALID_HANDLE_VALUE ? messages : quiet;

  HANDLE handles[2] = {pictureRead, out};
  SIZE_T size = 0;
  // This first call only asks for the size of the list and is expected to fail, so its result is
  // not looked at.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  bool ok = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = pictureRead;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION started{};
  DWORD error = 0;
  {
    // Held until the child is recorded: no console request finds it unknown.
    SignalsHeld held;
    // CreateProcessW may write into the command line, so it gets the string's own buffer. With no
    // application name given, the program is taken from the first quoted word.
    ok = ok && CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup.StartupInfo, &started);
    // Read at once, before the closing calls below can change the thread's last error.
    if (!ok) error = GetLastError();
    if (ok) {
      pid_ = static_cast<pid_t>(started.dwProcessId);
      {
        std::lock_guard lock(processLock);
        processes[pid_] = started.hProcess;
      }
      RecordChild(pid_);
      CloseHandle(started.hThread);
    }
  }
  DeleteProcThreadAttributeList(attributes);
  // The child has its own copy of the reading end. Were this one kept open, a write after the
  // child's death would fill the pipe and block instead of failing.
  CloseHandle(pictureRead);
  if (quiet != INVALID_HANDLE_VALUE) CloseHandle(quiet);
  if (!ok) {
    CloseHandle(pictureWrite);
    if (messages != INVALID_HANDLE_VALUE) CloseHandle(messages);
    pid_ = -1;
    throw std::runtime_error("cannot run " + program + ": " + SystemMessage(error));
  }
  // The descriptor takes over the handle, so from here _close on picture_ is what closes the pipe.
  picture_ = _open_osfhandle(reinterpret_cast<intptr_t>(pictureWrite), _O_WRONLY | _O_BINARY);
  if (messages != INVALID_HANDLE_VALUE) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(messages), _O_RDWR | _O_BINARY);
    messages_ = fd >= 0 ? _fdopen(fd, "r+b") : nullptr;
    if (fd >= 0 && !messages_) _close(fd);
  }
}

bool EncoderProcess::WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // The count is returned as an int, so one write is held to 1 GiB; the loop goes on after a
    // short write.
    const int n = _write(picture_, p, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// On a failed write the encoder is waited for first, so that its own message can go into the
// exception. It throws even if the encoder ended with code 0, then without a reason.
void EncoderProcess::WritePicture(const void* data, size_t size) {
  if (WriteAll(data, size)) return;
  std::string error;
  Finish(error);
  throw std::runtime_error("ffmpeg stopped taking pictures" + (error.empty() ? std::string() : ": " + error));
}

// To be called once the child has ended: the inherited handle shares its file position with this
// one, so rewinding earlier would move the place the child writes at.
std::string EncoderProcess::LastWords() {
  if (!messages_) return {};
  std::fflush(messages_);
  std::rewind(messages_);
  std::string all;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, messages_)) > 0;) all.append(buffer, n);
  return FailureLine(all);
}

bool EncoderProcess::Finish(std::string& error) {
  // Closing the pipe is what tells the encoder that its input is over; it has to come before the
  // wait.
  if (picture_ >= 0) _close(picture_);
  picture_ = -1;
  if (pid_ <= 0) return true;
  const HANDLE process = ProcessOf(pid_);
  // Stays 1, a failure, if the process is not in the table.
  DWORD code = 1;
  if (process) {
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &code);
  }
  {
    SignalsHeld held;
    // Forgotten before its handle is closed, both under the lock, so that the clean-up never finds
    // an id the system may have given to another process.
    ForgetChild(pid_);
    DropProcess(pid_);
  }
  pid_ = -1;
  const bool ok = code == 0;
  if (!ok) {
    error = LastWords();
    if (error.empty()) error = "exit code " + std::to_string(code);
  }
  // Closing also deletes the file, so the messages are read before this.
  if (messages_) std::fclose(messages_);
  messages_ = nullptr;
  return ok;
}

// Only asks for the end: pid_, the handle and the messages stay, so Finish or Kill must still
// follow. Finish then reports exit code 1.
void EncoderProcess::Terminate() {
  if (pid_ <= 0) return;
  if (const HANDLE process = ProcessOf(pid_)) TerminateProcess(process, 1);
}

// May be called again or with nothing started, as each part is reset once released. The wait makes
// sure the encoder has let go of its files before the caller removes them.
void EncoderProcess::Kill() {
  if (picture_ >= 0) _close(picture_);
  picture_ = -1;
  if (pid_ > 0) {
    SignalsHeld held;
    if (const HANDLE process = ProcessOf(pid_)) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
    }
    ForgetChild(pid_);
    DropProcess(pid_);
    pid_ = -1;
  }
  if (messages_) std::fclose(messages_);
  messages_ = nullptr;
}

}  // namespace retrace::capture
