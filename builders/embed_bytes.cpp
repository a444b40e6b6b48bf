// Writes a C++ source that holds a file's bytes: embed_bytes <in> <out.cpp> <symbol>.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Loads the whole input into memory, prints it as a decimal array plus a size constant into a side
// file, and renames that to the target as the last step.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_bytes <in> <out.cpp> <symbol>\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_bytes: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string symbol = argv[3];
  const std::string temporary = std::string(argv[2]) + ".part";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "#include <cstddef>\n#include <cstdint>\nnamespace retrace {\n");
  // Namespace-scope constants are local to their source by default; declaring them extern first
  // lets other sources link to them.
  std::fprintf(out, "extern const uint8_t %s[];\nextern const size_t %sSize;\n", symbol.c_str(), symbol.c_str());
  std::fprintf(out, "const size_t %sSize = %zu;\nconst uint8_t %s[] = {", symbol.c_str(), bytes.size(), symbol.c_str());
  // Breaks the line before values 0, 24, 48 and so on.
  for (size_t i = 0; i < bytes.size(); ++i) std::fprintf(out, "%s%u,", i % 24 ? "" : "\n", bytes[i]);
  std::fprintf(out, "\n};\n}\n");
  // Closing flushes buffered output, so a late write error can surface here, before the target is
  // replaced.
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), argv[2]) != 0) return 1;
  return 0;
}
