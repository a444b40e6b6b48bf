// The template back end runs the whole show: the setup screen confirmed, the four scenes until
// the song reaches position 16, the credits on standard output and exit code 0.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "platform/template/template_backend.hpp"

namespace {

TEST(TemplateBackend, RunsTheShowToItsCredits) {
  testing::internal::CaptureStdout();
  const int code = retrace::platform::RunTemplate(&retrace::ProgramMain);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The nine credit lines, first and last as the show writes them (UTF-8, the bell included).
  ASSERT_EQ(lines.size(), 9u) << out;
  EXPECT_EQ(lines.front(), "\"KRO!\" -Kuutamokala joka repii kappaleiksi kun k\xC3\xA4y Marjukallaprkl");
  EXPECT_EQ(lines.back(), "minimalistic greetspart:\a error while using brains.");
}

}  // namespace
