// append_tail <program> <data>: puts the data behind the end of the program file, after a
// 12-byte check: "DUCK", the data's length and its CRC-32 (as zlib computes it), each 32 bits
// little-endian. A program that already ends with both is left as it is (a relinked program
// has lost them; a stripped one too).
// append_tail --tail <data> <out>: writes the check and the data alone, as the file a program
// without a file of its own (the web page) reads.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

uint32_t Crc32(const std::vector<char>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= static_cast<uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<char> Tail(const std::vector<char>& data) {
  std::vector<char> tail = {'D', 'U', 'C', 'K'};
  const uint32_t fields[2] = {static_cast<uint32_t>(data.size()), Crc32(data)};
  for (uint32_t v : fields)
    for (int i = 0; i < 4; ++i) tail.push_back(static_cast<char>(v >> (8 * i)));
  tail.insert(tail.end(), data.begin(), data.end());
  return tail;
}

std::vector<char> ReadFile(const char* path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ok = static_cast<bool>(in) || in.eof();
  ok = ok && in.is_open();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tailOnly = argc == 4 && std::strcmp(argv[1], "--tail") == 0;
  if (argc != 3 && !tailOnly) {
    std::fprintf(stderr, "usage: append_tail <program> <data> | append_tail --tail <data> <out>\n");
    return 1;
  }
  const char* programPath = tailOnly ? argv[3] : argv[1];
  const char* dataPath = argv[2];
  bool dataOk = false;
  const std::vector<char> data = ReadFile(dataPath, dataOk);
  if (!dataOk || data.empty()) {
    std::fprintf(stderr, "append_tail: cannot read %s\n", dataPath);
    return 1;
  }
  const std::vector<char> tail = Tail(data);
  if (tailOnly) {
    std::ofstream out(programPath, std::ios::binary | std::ios::trunc);
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "append_tail: cannot write %s\n", programPath);
      return 1;
    }
    return 0;
  }
  bool programOk = false;
  const std::vector<char> program = ReadFile(programPath, programOk);
  if (!programOk || program.empty()) {
    std::fprintf(stderr, "append_tail: cannot read %s\n", programPath);
    return 1;
  }
  if (program.size() >= tail.size() &&
      std::equal(tail.begin(), tail.end(), program.end() - static_cast<std::ptrdiff_t>(tail.size())))
    return 0;
  std::ofstream out(programPath, std::ios::binary | std::ios::app);
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "append_tail: cannot write %s\n", programPath);
    return 1;
  }
  return 0;
}
