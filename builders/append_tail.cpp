// append_tail <program> <data>: puts the data behind the end of the program file, unless the
// file already ends with it (a relinked program has lost it; a stripped one too).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: append_tail <program> <data>\n");
    return 1;
  }
  std::ifstream dataIn(argv[2], std::ios::binary);
  const std::vector<char> data((std::istreambuf_iterator<char>(dataIn)), std::istreambuf_iterator<char>());
  std::ifstream programIn(argv[1], std::ios::binary);
  const std::vector<char> program((std::istreambuf_iterator<char>(programIn)), std::istreambuf_iterator<char>());
  if (!dataIn.good() && !dataIn.eof()) return 1;
  if (data.empty() || program.empty()) {
    std::fprintf(stderr, "append_tail: cannot read %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  if (program.size() >= data.size() &&
      std::equal(data.begin(), data.end(), program.end() - static_cast<std::ptrdiff_t>(data.size())))
    return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::app);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "append_tail: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
