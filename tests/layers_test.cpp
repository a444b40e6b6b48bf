// The rules of the layers: what the show's folders may include, where SDL and the module
// player may appear, and where the show's global state is declared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
const fs::path Root = RETRACE_SOURCE_DIR;

std::vector<fs::path> Sources(const std::string& folder) {
  std::vector<fs::path> files;
  if (!fs::exists(Root / folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(Root / folder)) {
    const auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h")) files.push_back(entry.path());
  }
  return files;
}

std::vector<std::string> Includes(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  static const std::regex include(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, include)) out.push_back(m[1]);
  }
  return out;
}

const std::vector<std::string> ShowFolders = {"app", "render", "scenes", "music"};

TEST(Layers, ShowIncludesOnlyTheStandardLibraryItselfAndThePlatformInterfaces) {
  static const std::regex standard(R"(^[a-z_0-9]+$)");  // <cstdint>, <array>, ...
  size_t files = 0;
  for (const auto& folder : ShowFolders) {
    for (const auto& file : Sources(folder)) {
      ++files;
      for (const auto& inc : Includes(file)) {
        SCOPED_TRACE(file.string() + ": " + inc);
        const bool ownHeader = inc.rfind("app/", 0) == 0 || inc.rfind("render/", 0) == 0 ||
                               inc.rfind("scenes/", 0) == 0 || inc.rfind("music/", 0) == 0;
        const bool platform = inc == "platform/pc.hpp" || inc == "platform/soundkit.hpp";
        EXPECT_TRUE(ownHeader || platform || std::regex_match(inc, standard));
      }
    }
  }
  EXPECT_GT(files, 20u);
}

TEST(Layers, SdlAndTheModulePlayerStayInTheirPlaces) {
  for (const auto& folder : {"app", "render", "scenes", "music", "platform", "programs"}) {
    for (const auto& file : Sources(folder)) {
      const std::string path = fs::relative(file, Root).string();
      for (const auto& inc : Includes(file)) {
        SCOPED_TRACE(path + ": " + inc);
        if (inc.rfind("SDL", 0) == 0) {
          EXPECT_EQ(path.rfind("platform/sdl/", 0), 0u);
        }
        if (inc.find("openmpt") != std::string::npos) {
          EXPECT_EQ(path.rfind("platform/soundkit/", 0), 0u);
        }
        if (inc.find("platform/sdl/") == 0 || inc.find("platform/headless/") == 0 || inc == "platform/backend.hpp") {
          EXPECT_TRUE(path.rfind("platform/", 0) == 0 || path.rfind("programs/", 0) == 0);
        }
      }
    }
  }
}

TEST(Layers, GlobalStateIsDeclaredOnlyInItsOwnersHeader) {
  static const std::regex declaration(R"(^\s*extern\s+(?:const\s+)?[\w:<>,\s\*]+?[\s\*](\w+)\s*(?:\[[^\]]*\])*\s*;)");
  std::map<std::string, std::vector<std::string>> declaredIn;
  for (const auto& folder : ShowFolders) {
    for (const auto& file : Sources(folder)) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, declaration)) continue;
        const std::string path = fs::relative(file, Root).string();
        EXPECT_EQ(file.extension(), ".hpp") << m[1] << " declared extern in " << path;
        declaredIn[m[1]].push_back(path);
      }
    }
  }
  EXPECT_GT(declaredIn.size(), 20u);
  for (const auto& [name, headers] : declaredIn) {
    SCOPED_TRACE(name);
    ASSERT_EQ(headers.size(), 1u);
    // Defined in the source file of the same name.
    fs::path source = Root / headers[0];
    source.replace_extension(".cpp");
    const bool generated = name == "FontTable" || name == "EmbeddedPicture" || name == "EmbeddedPictureSize" ||
                           name == "ModuleImageData" || name == "ModuleImageDataSize";
    if (generated) continue;  // built from the assets
    ASSERT_TRUE(fs::exists(source));
    std::ifstream in(source);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex definition("[\\s\\*]" + name + R"(\s*(\[[^\]]*\])*\s*(=|\{|;|\())");
    EXPECT_TRUE(std::regex_search(text, definition)) << "not defined in " << source;
  }
}

}  // namespace
