// The command line on Windows, from its wide form.
#include "platform/host/arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/host/windows/text.hpp"

namespace retrace::platform {

// Rebuilds argc and argv from the wide command line, each argument converted to UTF-8; when the
// split fails, both keep the caller's values.
void Utf8Arguments(int& argc, char**& argv) {
  static std::vector<std::string> strings;
  static std::vector<char*> pointers;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return;
  strings.clear();
  for (int i = 0; i < n; ++i) strings.push_back(Utf8(wide[i]));
  LocalFree(wide);
  pointers.clear();
  // Pointers are taken only once strings is full, since a growing vector moves its elements and
  // could leave earlier pointers dangling.
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  argc = n;
  argv = pointers.data();
}

}  // namespace retrace::platform
