// An encoder program (ffmpeg) run as a child process, without a shell: pictures go to its
// file descriptor 3 through a pipe; its messages are kept for the report of a failure.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace retrace::capture {

// The full path of `name` found in the directories of PATH; empty when there is none.
std::string FindOnPath(const std::string& name);

// The line of the encoder's messages that says why it failed: the last one, or the one before it
// when the last leaves its reason empty.
std::string FailureLine(const std::string& messages);

class EncoderProcess {
 public:
  EncoderProcess() = default;
  EncoderProcess(const EncoderProcess&) = delete;
  EncoderProcess& operator=(const EncoderProcess&) = delete;
  ~EncoderProcess();

  // Starts `program` with `arguments` (argv[1] on). Throws std::runtime_error when it cannot run.
  void Start(const std::string& program, const std::vector<std::string>& arguments);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // A blocking write; throws std::runtime_error when the encoder has stopped reading.
  void WritePicture(const void* data, size_t size);
  // The same write, false when the encoder has stopped reading, and nothing else done: another
  // thread may make it while this one leaves the object alone.
  bool WriteAll(const void* data, size_t size);

  // Ends the input and waits for the encoder. False, with its last words, when it failed.
  bool Finish(std::string& error);
  // Stops the encoder without waiting for it to finish its file.
  void Kill();
  // Ends the encoder at once and returns, without reaping it (Kill still does): a write to its
  // pipe then fails.
  void Terminate();

 private:
  std::string LastWords();

  pid_t pid_ = -1;
  int picture_ = -1;
  FILE* messages_ = nullptr;  // the encoder's standard error
};

}  // namespace retrace::capture
