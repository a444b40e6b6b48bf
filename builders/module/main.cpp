// module_builder: builds the show's module image from a text score and a list of
// instrument synthesis parameters.
//
//   module_builder <score.txt> <instruments.txt> <out.bin>
//
// Both sources are parsed strictly; any fault is reported as "file:line: message" on
// stderr, the exit code is 1 and no output is written. A regular output file appears only
// complete (written to a temporary file, then renamed).
#include <iostream>
#include <string>

#include "builders/common/parameter_file.hpp"
#include "builders/module/image.hpp"
#include "builders/module/instruments.hpp"
#include "builders/module/score.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: module_builder <score.txt> <instruments.txt> <out.bin>\n";
    return 1;
  }
  const std::string output = argv[3];
  try {
    const auto score = module_builder::ReadScore(argv[1]);
    const auto instruments = module_builder::ReadInstruments(argv[2]);
    const auto image = module_builder::BuildImage(score, instruments);
    if (!builder::WriteOutput(output, image.bytes)) {
      std::cerr << output << ": cannot write\n";
      return 1;
    }
    std::cout << output << ": " << image.bytes.size() << " bytes (pattern blocks " << image.patternBytes << ")\n";
  } catch (const builder::Failure& f) {
    std::cerr << builder::Describe(f, "module_builder") << "\n";  // every failure here names its file
    return 1;
  }
  return 0;
}
