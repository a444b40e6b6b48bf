// The host's standard descriptors as both programs use them: closed ones are opened on
// /dev/null at start, so that no file the program opens takes their numbers; and the console
// text's writes to standard output are watched, so that a failed one ends the run as failed.
#pragma once

namespace retrace::platform {

// At the very start of main: descriptors 0, 1 and 2 that are closed are opened on /dev/null.
// Where even that cannot be done, the program ends with code 1.
void OpenClosedStandardDescriptors();

// Writes to a pipe whose reader has gone and past the file-size limit (ulimit -f) fail with
// EPIPE and EFBIG, to be reported, instead of ending the process by SIGPIPE or SIGXFSZ.
void IgnoreWriteSignals();

// --help: TEXT on standard output; 0, or 1 with one line on standard error when it cannot be
// written (a full disk, a closed pipe).
int WriteHelp(const char* text, const char* program);

// Console text written to standard output (Backend::StandardOutput) notes here how it failed.
void NoteStandardOutputError(int error);
// The first error of a console write to standard output in this process, or 0.
int StandardOutputError();

// After the run: when console text could not be written to standard output, one line on
// standard error ("PROGRAM: cannot write the console text to standard output: reason") and 1
// in place of a code 0; any other code stays as it is. Otherwise `code`.
int CheckStandardOutput(int code, const char* program);

}  // namespace retrace::platform
