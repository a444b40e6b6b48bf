// The rules of the house, checked on the source tree: the show's folders include one way
// (app → scenes → render/music → runtime → the platform's interfaces), nothing above platform/
// includes a back end, SDL or libopenmpt, back ends never include each other nor the sound kit's
// or the PC's internals (only the contract and what it exposes), and every global
// is declared extern once, in the header of the file that defines it. Each rule is also run on
// a small tree that breaks it on purpose, to show that the check can fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// Reads source files into memory as pairs of path and text and searches them line by line with
// regular expressions; nothing is compiled or preprocessed. ReadTree makes a Tree from the disk,
// and IncludeViolations and GlobalViolations turn a Tree into messages, where an empty list means
// that the rules are kept. The two checks work on the Tree they are given alone, so the same code
// runs on the real sources and on the small made-up trees. Nearly every rule goes by the start of
// a path, so paths must be relative to the root.
const fs::path Root = RETRACE_SOURCE_DIR;

// The path decides which rules apply to a file, and the text is the whole file, unsplit.
struct SourceFile {
  std::string path;  // relative to the root, with '/'
  std::string text;
};
using Tree = std::vector<SourceFile>;

Tree ReadTree(const std::vector<std::string>& folders) {
  Tree tree;
  for (const auto& folder : folders) {
    // A folder that does not exist is passed over, since the iterator would throw on it; the size
    // check in the first test guards against finding next to nothing.
    if (!fs::exists(Root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(Root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      // generic_string gives '/' on every host, which the prefixes in the rules rely on.
      tree.push_back({fs::relative(entry.path(), Root).generic_string(),
                      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
  }
  return tree;
}

std::vector<std::string> Includes(const std::string& text) {
  // Accepts both forms of include and captures the name between the delimiters. The line must
  // start with '#' after optional blanks, so an include behind // does not count.
  static const std::regex include(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, include)) out.push_back(m[1]);
  }
  return out;
}

// Searching backwards from position 0 can only match at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A name without a slash comes back whole, because substr then runs to the end: "cstdint" gives
// "cstdint".
std::string TopFolder(const std::string& path) { return path.substr(0, path.find('/')); }

// The show's layers, highest first; a file may include its own folder and any lower layer.
int ShowLayer(const std::string& folder) {
  // render and music share a level, and an include must go to a strictly lower one, so neither may
  // include the other. A folder not listed here gets 0, which marks it as outside the show.
  static const std::map<std::string, int> layers = {
      {"app", 4}, {"scenes", 3}, {"render", 2}, {"music", 2}, {"runtime", 1}};
  const auto it = layers.find(folder);
  return it == layers.end() ? 0 : it->second;
}

// The closing slash keeps a file or folder whose name merely begins the same way from counting as
// a back end.
const std::vector<std::string> BackEnds = {"platform/sdl/", "platform/headless/", "platform/web/", "platform/template/"};

// The machine's insides, which a back end reaches only through platform/backend.hpp and
// platform/machine.hpp.
bool MachineInternal(const std::string& include) {
  // The prefix with its slash does not cover platform/soundkit.hpp, the kit's interface beside the
  // folder, so that header is named separately.
  return StartsWith(include, "platform/pc/") || StartsWith(include, "platform/soundkit/") ||
         include == "platform/soundkit.hpp";
}

// Works for files and for includes alike; an empty string means that the path belongs to no back
// end.
std::string BackEndOf(const std::string& path) {
  for (const auto& b : BackEnds)
    if (StartsWith(path, b)) return b;
  return {};
}

// What differs between the hosts lives in files of a host folder (linux/ or windows/: under
// platform/host/, platform/sdl/, programs/retrace-capture/), chosen by the build.
std::string HostOf(const std::string& path) {
  // The slashes on both sides make it match a whole folder name at any depth below the first:
  // platform/host/linux/own_file.cpp gives "linux", while a file called linux.cpp gives nothing.
  for (const char* host : {"linux", "windows"})
    if (path.find(std::string("/") + host + "/") != std::string::npos) return host;
  return {};
}
// Headers that only one host has.
std::string HostOfHeader(const std::string& inc) {
  // The names are compared exactly, as written in the include. A system header in neither list
  // yields no host and is not restricted by the host rule.
  static const std::set<std::string> windows = {"windows.h", "io.h", "shellapi.h", "direct.h", "winsock2.h"};
  static const std::set<std::string> linux = {"link.h", "glob.h", "pthread.h", "spawn.h", "poll.h", "dlfcn.h",
                                              "sys/wait.h", "sys/mount.h", "sys/mman.h", "sys/socket.h"};
  if (windows.count(inc)) return "windows";
  if (linux.count(inc)) return "linux";
  // What is left may be a project path, whose folder then tells the host.
  return HostOf(inc);
}

// Every include that breaks a rule, as "file: include (rule)".
std::vector<std::string> IncludeViolations(const Tree& tree) {
  // Has to match the whole name. A dot or a slash is not allowed in it, so <string> passes but
  // <unistd.h> does not.
  static const std::regex standard(R"(^[a-z_0-9]+$)");  // <cstdint>, <array>, ...
  std::vector<std::string> out;
  for (const auto& file : tree) {
    const std::string folder = TopFolder(file.path);
    const int layer = ShowLayer(folder);
    for (const auto& inc : Includes(file.text)) {
      auto report = [&](const char* rule) { out.push_back(file.path + ": " + inc + " (" + rule + ")"); };
      const bool sdl = StartsWith(inc, "SDL");
      const bool openmpt = inc.find("openmpt") != std::string::npos;
      // Files of the show are held to one combined rule and then skip the others, so each of their
      // includes gives at most one message.
      if (layer > 0) {
        const bool platformInterface = inc == "platform/pc.hpp" || inc == "platform/soundkit.hpp";
        const int target = ShowLayer(TopFolder(inc));
        // The slash is required because TopFolder returns a bare name unchanged; without it an
        // include of just "app" would pass as app's own folder.
        const bool ownFolder = TopFolder(inc) == folder && inc.find('/') != std::string::npos;
        // The test for target > 0 matters: folders outside the show have level 0, which is below
        // every layer, so platform/backend.hpp would otherwise pass as a lower layer.
        if (!platformInterface && !std::regex_match(inc, standard) && !ownFolder && !(target > 0 && target < layer))
          report("the show includes only lower layers and the platform's interfaces");
        continue;
      }
      if (sdl && !StartsWith(file.path, "platform/sdl/")) report("SDL only in the window back end");
      const std::string host = HostOfHeader(inc);
      // Compares the host of the header with that of the including file. <sys/wait.h> in
      // platform/host/windows/ gives "linux" against "windows" and is reported, and a file in no
      // host folder gives an empty string, which also differs. Files under tests/ and bench/ are
      // exempt.
      if (!host.empty() && HostOf(file.path) != host && !StartsWith(file.path, "tests/") && !StartsWith(file.path, "bench/"))
        report("one host's headers and files only in that host's folders");
      if (openmpt && !StartsWith(file.path, "platform/soundkit/")) report("the module player only in the sound kit");
      const std::string own = BackEndOf(file.path);
      const std::string target = BackEndOf(inc);
      // A back end may include its own files, where target equals own. Programs, tests and
      // benchmarks may include any back end, as they have to pick one.
      if (!target.empty() && target != own && !StartsWith(file.path, "programs/") && !StartsWith(file.path, "tests/") &&
          !StartsWith(file.path, "bench/"))
        report(own.empty() ? "only programs include a back end" : "back ends never include each other");
      // Stands apart from the rule above, since its targets are the PC and the sound kit and not
      // another back end.
      if (!own.empty() && MachineInternal(inc)) report("a back end uses only the contract and what the machine exposes");
    }
  }
  return out;
}

// Every extern declaration that is not in its owner's header: declared in a source file,
// declared twice, or with no definition in the source file of the header's name.
std::vector<std::string> GlobalViolations(const Tree& tree) {
  // Looks at one line at a time: the declaration must begin with extern and end with its semicolon
  // on the same line. The characters allowed for the type include neither quotes nor parentheses,
  // so extern "C" and function declarations do not match. The captured group is the variable's
  // name, without any array bounds.
  static const std::regex declaration(
      R"(^\s*extern\s+(?:const\s+)?[\w:<>,\s\*]+?[\s\*](\w+)\s*(?:\[[^\]]*\])*\s*;)");
  // Built from the assets at build time: declared in the header of their user.
  static const std::vector<std::string> generated = {"FontTable",       "TextModeFont",       "EmbeddedPicture",
                                                     "EmbeddedPictureSize", "ModuleImageData", "ModuleImageDataSize"};
  // One entry is added per declaration, so a name declared twice in the same header also counts as
  // two places.
  std::map<std::string, std::vector<std::string>> declaredIn;
  std::vector<std::string> out;
  for (const auto& file : tree) {
    std::istringstream in(file.text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, declaration)) continue;
      // Reported at once, but the declaration is still recorded below and goes through the other
      // checks too.
      if (fs::path(file.path).extension() != ".hpp") out.push_back(m[1].str() + " declared extern in " + file.path);
      declaredIn[m[1]].push_back(file.path);
    }
  }
  for (const auto& [name, headers] : declaredIn) {
    // With several declarations there is no single owner to look for, so the search for a
    // definition is skipped.
    if (headers.size() != 1) {
      out.push_back(name + " declared in " + std::to_string(headers.size()) + " places");
      continue;
    }
    // These are still held to a single declaration; only the search for a definition is left out.
    if (std::find(generated.begin(), generated.end(), name) != generated.end()) continue;
    // Defined in the source file of the header's name; an interface header X.hpp of a folder
    // X/ (platform/soundkit.hpp) may be defined by any source file in that folder.
    const std::string stem = headers[0].substr(0, headers[0].size() - 4);
    // The character before the name and the sign after it keep longer names out: for Counter,
    // neither MyCounter nor CounterMax matches. An initializer with =, braces or parentheses
    // counts, and so does a plain semicolon, with array bounds allowed before it.
    const std::regex definition("[\\s\\*>]" + name + R"(\s*(\[[^\]]*\])*\s*(=|\{|;|\())");
    bool defined = false;
    for (const auto& f : tree) {
      // The search for a further slash starts just after the one that follows the stem, so
      // platform/soundkit/kit.cpp can be an owner but a file in a subfolder of soundkit/ cannot.
      const bool owner = f.path == stem + ".cpp" ||
                         (StartsWith(f.path, stem + "/") && fs::path(f.path).extension() == ".cpp" &&
                          f.path.find('/', stem.size() + 1) == std::string::npos);
      if (owner && std::regex_search(f.text, definition)) defined = true;
    }
    if (!defined) out.push_back(name + " not defined in " + stem + ".cpp");
  }
  return out;
}

// tests is not in the list, so the include rules are not run on the tests' own sources.
const std::vector<std::string> AllFolders = {"app",      "scenes", "render", "music", "runtime",
                                             "platform", "programs", "builders", "bench"};

TEST(Layers, TheTreeKeepsEveryIncludeRule) {
  const Tree tree = ReadTree(AllFolders);
  // A wrong root would give an empty tree, in which no rule can be broken; this keeps the test
  // from passing that way.
  ASSERT_GT(tree.size(), 60u);
  // One failure is added per message, so a single run shows every broken include.
  for (const auto& v : IncludeViolations(tree)) ADD_FAILURE() << v;
}

TEST(Layers, EveryGlobalIsDeclaredOnceInItsOwnersHeader) {
  // Narrower than the include test: programs, builders and bench are not held to the rule on
  // globals.
  const Tree tree = ReadTree({"app", "scenes", "render", "music", "runtime", "platform"});
  for (const auto& v : GlobalViolations(tree)) ADD_FAILURE() << v;
}

// The paths and texts here exist only in memory; a path matters for its folder and extension
// alone.
TEST(Layers, EachRuleCatchesAFileThatBreaksIt) {
  struct Case {
    const char* what;
    Tree tree;
    std::string expected;  // the start of the one violation
  };
  // Where an include could fall under more than one rule, the expected text runs on into the
  // rule's wording, so a case cannot pass because a different rule caught it.
  const std::vector<Case> includeCases = {
      {"render includes app", {{"render/pages.cpp", "#include \"app/program.hpp\"\n"}}, "render/pages.cpp: app/program.hpp"},
      {"scenes include app", {{"scenes/line_web.cpp", "#include \"app/sequencer.hpp\"\n"}},
       "scenes/line_web.cpp: app/sequencer.hpp"},
      {"render includes music (same layer)", {{"render/text.cpp", "#include \"music/sound.hpp\"\n"}},
       "render/text.cpp: music/sound.hpp"},
      {"runtime includes render", {{"runtime/heap.cpp", "#include \"render/pages.hpp\"\n"}},
       "runtime/heap.cpp: render/pages.hpp"},
      {"the show includes a back end", {{"app/program.cpp", "#include \"platform/headless/headless.hpp\"\n"}},
       "app/program.cpp: platform/headless/headless.hpp"},
      {"the show includes the back-end interface", {{"music/sound.cpp", "#include \"platform/backend.hpp\"\n"}},
       "music/sound.cpp: platform/backend.hpp"},
      {"the show includes an OS header", {{"app/program.cpp", "#include <unistd.h>\n"}}, "app/program.cpp: unistd.h"},
      {"SDL outside its back end", {{"platform/pc/video.cpp", "#include <SDL.h>\n"}}, "platform/pc/video.cpp: SDL.h"},
      {"a Windows header outside a Windows folder", {{"platform/pc/dos.cpp", "#include <windows.h>\n"}},
       "platform/pc/dos.cpp: windows.h (one host's"},
      {"a Linux header in a Windows folder", {{"platform/host/windows/console.cpp", "#include <sys/wait.h>\n"}},
       "platform/host/windows/console.cpp: sys/wait.h (one host's"},
      {"a host's file from outside its folders", {{"platform/standard_streams.cpp", "#include \"platform/host/windows/text.hpp\"\n"}},
       "platform/standard_streams.cpp: platform/host/windows/text.hpp (one host's"},
      {"the show includes the host layer", {{"render/tables.cpp", "#include \"platform/host/console.hpp\"\n"}},
       "render/tables.cpp: platform/host/console.hpp"},
      {"the module player outside the kit", {{"platform/headless/headless.cpp", "#include <libopenmpt/libopenmpt.hpp>\n"}},
       "platform/headless/headless.cpp: libopenmpt/libopenmpt.hpp"},
      {"one back end includes another", {{"platform/sdl/window.cpp", "#include \"platform/headless/headless.hpp\"\n"}},
       "platform/sdl/window.cpp: platform/headless/headless.hpp (back ends never"},
      {"the machine includes a back end", {{"platform/pc/dos.cpp", "#include \"platform/sdl/sdl_backend.hpp\"\n"}},
       "platform/pc/dos.cpp: platform/sdl/sdl_backend.hpp (only programs"},
      {"a back end reaches into the sound kit", {{"platform/web/web_backend.cpp", "#include \"platform/soundkit/playback.hpp\"\n"}},
       "platform/web/web_backend.cpp: platform/soundkit/playback.hpp (a back end uses only the contract"},
      {"a back end reaches into the PC", {{"platform/headless/headless.cpp", "#include \"platform/pc/video.hpp\"\n"}},
       "platform/headless/headless.cpp: platform/pc/video.hpp (a back end uses only the contract"},
      {"a back end calls the kit's operations", {{"platform/template/template_backend.cpp", "#include \"platform/soundkit.hpp\"\n"}},
       "platform/template/template_backend.cpp: platform/soundkit.hpp (a back end uses only the contract"},
  };
  for (const auto& c : includeCases) {
    SCOPED_TRACE(c.what);
    const auto found = IncludeViolations(c.tree);
    // Exactly one message: the intended rule must fire, and no second rule may report the same
    // include.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(StartsWith(found[0], c.expected)) << found[0];
  }
  // And what the rules allow.
  const Tree allowed = {{"app/program.cpp", "#include \"scenes/line_web.hpp\"\n#include \"runtime/heap.hpp\"\n"},
                        {"scenes/picture.cpp", "#include \"render/pages.hpp\"\n#include \"music/sound.hpp\"\n"},
                        {"runtime/heap.cpp", "#include \"platform/pc.hpp\"\n#include <string>\n"},
                        {"programs/retrace/main.cpp", "#include \"platform/sdl/sdl_backend.hpp\"\n"},
                        {"platform/sdl/window.cpp", "#include <SDL.h>\n#include \"platform/machine.hpp\"\n"},
                        {"platform/headless/headless.cpp",
                         "#include \"platform/backend.hpp\"\n#include \"platform/virtual_clock.hpp\"\n"
                         "#include \"platform/monitor/cp437.hpp\"\n#include \"platform/pc.hpp\"\n"},
                        {"platform/pc/power_on.cpp", "#include \"platform/pc/video.hpp\"\n#include \"platform/soundkit/kit.hpp\"\n"},
                        {"platform/pc/dos.cpp", "#include \"platform/host/time_of_day.hpp\"\n"},
                        {"programs/retrace-capture/windows/cleanup.cpp",
                         "#include <windows.h>\n#include \"platform/host/windows/text.hpp\"\n"},
                        {"platform/host/linux/own_file.cpp", "#include <link.h>\n"}};
  // Guards the other direction, since a check that reported everything would satisfy all the cases
  // above.
  EXPECT_TRUE(IncludeViolations(allowed).empty());

  // One case for each message GlobalViolations can give. In the last one the definition exists,
  // but in app/b.cpp, which is not the source file named after the header.
  const std::vector<Case> globalCases = {
      {"declared in a source file", {{"app/a.cpp", "extern int Counter;\nint Counter = 0;\n"}}, "Counter declared extern in app/a.cpp"},
      {"declared twice", {{"app/a.hpp", "extern int Counter;\n"}, {"app/b.hpp", "extern int Counter;\n"}, {"app/a.cpp", "int Counter = 0;\n"}},
       "Counter declared in 2 places"},
      {"defined elsewhere", {{"app/a.hpp", "extern int Counter;\n"}, {"app/b.cpp", "int Counter = 0;\n"}},
       "Counter not defined in app/a.cpp"},
  };
  for (const auto& c : globalCases) {
    SCOPED_TRACE(c.what);
    const auto found = GlobalViolations(c.tree);
    // Fatal, because the next line reads the first message.
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(StartsWith(found[0], c.expected)) << found[0];
  }
  // A matching pair of header and source must give no message, which shows that the definition
  // pattern recognises an ordinary initialised global.
  EXPECT_TRUE(GlobalViolations({{"app/a.hpp", "extern int16_t Counter;\n"}, {"app/a.cpp", "int16_t Counter = 1;\n"}}).empty());
}

}  // namespace
