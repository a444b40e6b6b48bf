// font_builder: turns an ASCII-art bitmap font (assets/font/cp437_*.txt) into a
// C++ source file holding the font as one constant byte table.
//
// Usage: font_builder <in.txt> <out.cpp> <symbol> <height>
//
// Input: comment lines (';' first) and empty lines between glyph blocks; each
// block is "glyph XX" (two hex digits) and then exactly <height> rows of 8
// characters, '#' = set pixel, '.' = clear. Codes 00..FF, each once, in order.
//
// Output: namespace retrace { const uint8_t <symbol>[256 * height] }, glyph c
// at bytes c*height .. c*height+height-1, one byte per row from the top, bit 7
// the leftmost pixel.
//
// On any error one line "font_builder: file:line: what" goes to stderr, the
// exit code is 1 and no output file is written (the table is written to a
// temporary file next to the target and renamed only when complete).

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kGlyphs = 256;
constexpr int kWidth = 8;
constexpr int kMaxHeight = 32;

struct Failure {
    int line;  // 0: the message concerns the file as a whole
    std::string what;
    std::string file;  // empty: the input file
};

[[noreturn]] void Fail(int line, const std::string& what) { throw Failure{line, what, {}}; }
[[noreturn]] void FailOutput(const std::string& path, const std::string& what) {
    throw Failure{0, what, path};
}

std::string Hex2(int value) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s = "00";
    s[0] = kDigits[(value >> 4) & 15];
    s[1] = kDigits[value & 15];
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsIdentifier(const std::string& s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// Parses "glyph XX"; returns the code, or -1 if the line is not a glyph header.
int ParseHeader(const std::string& line, int lineNo) {
    const std::string keyword = "glyph";
    if (line.compare(0, keyword.size(), keyword) != 0) return -1;
    if (line.size() != keyword.size() + 3 || line[keyword.size()] != ' ') {
        Fail(lineNo, "expected \"glyph XX\" with a two-digit hex code, got \"" + line + "\"");
    }
    const int hi = HexDigit(line[keyword.size() + 1]);
    const int lo = HexDigit(line[keyword.size() + 2]);
    if (hi < 0 || lo < 0) Fail(lineNo, "bad hex code in \"" + line + "\"");
    return hi * 16 + lo;
}

std::uint8_t ParseRow(const std::string& line, int lineNo, int code, int row) {
    const std::string where = "glyph " + Hex2(code) + " row " + std::to_string(row) + " ";
    if (line.size() != static_cast<std::size_t>(kWidth)) {
        Fail(lineNo, where + "has " + std::to_string(line.size()) + " characters, expected " +
                         std::to_string(kWidth));
    }
    unsigned bits = 0;
    for (int x = 0; x < kWidth; ++x) {
        const char c = line[static_cast<std::size_t>(x)];
        if (c == '#') {
            bits |= 0x80u >> x;
        } else if (c != '.') {
            const std::string shown = (c >= 0x20 && c < 0x7F)
                                          ? std::string(1, c)
                                          : "\\x" + Hex2(static_cast<unsigned char>(c));
            Fail(lineNo, where + "has unknown character '" + shown +
                             "' (only '#' and '.' are allowed)");
        }
    }
    return static_cast<std::uint8_t>(bits);
}

std::vector<std::uint8_t> ParseFont(std::istream& in, int height) {
    std::vector<std::uint8_t> table(static_cast<std::size_t>(kGlyphs * height), 0);
    int next = 0;      // code the next glyph header must carry
    int current = -1;  // glyph being read, -1 between blocks
    int row = 0;
    int headerLine = 0;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (current >= 0) {
            if (line.empty() || line[0] == ';' || line.compare(0, 5, "glyph") == 0) {
                Fail(lineNo, "glyph " + Hex2(current) + " (line " + std::to_string(headerLine) +
                                 ") has only " + std::to_string(row) + " of " +
                                 std::to_string(height) + " rows");
            }
            table[static_cast<std::size_t>(current * height + row)] =
                ParseRow(line, lineNo, current, row);
            if (++row == height) current = -1;
            continue;
        }
        if (line.empty() || line[0] == ';') continue;
        const int code = ParseHeader(line, lineNo);
        if (code < 0) {
            if (next > 0) {
                Fail(lineNo, "glyph " + Hex2(next - 1) + " has more than " +
                                 std::to_string(height) + " rows (or stray text \"" + line + "\")");
            }
            Fail(lineNo, "expected a glyph header \"glyph 00\", got \"" + line + "\"");
        }
        if (next >= kGlyphs) Fail(lineNo, "glyph " + Hex2(code) + " after the last glyph FF");
        if (code < next) {
            Fail(lineNo, "glyph " + Hex2(code) + " is duplicate or out of order (expected glyph " +
                             Hex2(next) + ")");
        }
        if (code > next) {
            Fail(lineNo, "glyph " + Hex2(next) + " is missing (found glyph " + Hex2(code) + ")");
        }
        current = code;
        headerLine = lineNo;
        row = 0;
        ++next;
    }
    if (in.bad()) Fail(0, "read error");
    if (current >= 0) {
        Fail(lineNo, "file ends inside glyph " + Hex2(current) + " after " + std::to_string(row) +
                         " of " + std::to_string(height) + " rows");
    }
    if (next < kGlyphs) {
        Fail(lineNo, "file ends before glyph " + Hex2(next) +
                         " (all 256 glyphs 00..FF are required)");
    }
    return table;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RenderSource(const std::vector<std::uint8_t>& table, int height,
                         const std::string& symbol, const std::string& source) {
    const std::string size = std::to_string(table.size());
    std::ostringstream out;
    out << "// Generated by font_builder from " << source << "; edit that file instead.\n"
        << "#include <cstdint>\n\n"
        << "namespace retrace {\n"
        << "extern const uint8_t " << symbol << "[" << size << "];\n"
        << "const uint8_t " << symbol << "[" << size << "] = {\n";
    for (int code = 0; code < kGlyphs; ++code) {
        out << "    ";
        for (int r = 0; r < height; ++r) {
            out << "0x" << Hex2(table[static_cast<std::size_t>(code * height + r)]) << ",";
            if (r + 1 < height) out << ' ';
        }
        out << "  // " << Hex2(code) << "\n";
    }
    out << "};\n"
        << "}  // namespace retrace\n";
    return out.str();
}

// Writes next to the target and renames, so a failed run leaves no partial file.
void WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) FailOutput(path, "cannot create " + temp);
        out << text;
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            FailOutput(path, "cannot write " + temp);
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        FailOutput(path, "cannot rename " + temp + " to " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: font_builder <in.txt> <out.cpp> <symbol> <height>\n";
        return 1;
    }
    const std::string inPath = argv[1];
    const std::string outPath = argv[2];
    const std::string symbol = argv[3];
    const std::string heightText = argv[4];

    if (!IsIdentifier(symbol)) {
        std::cerr << "font_builder: symbol \"" << symbol << "\" is not a C++ identifier\n";
        return 1;
    }
    int height = 0;
    for (const char c : heightText) {
        if (c < '0' || c > '9' || height > kMaxHeight) {
            height = -1;
            break;
        }
        height = height * 10 + (c - '0');
    }
    if (height < 1 || height > kMaxHeight) {
        std::cerr << "font_builder: height \"" << heightText << "\" must be 1.." << kMaxHeight
                  << "\n";
        return 1;
    }

    std::ifstream in(inPath, std::ios::binary);
    if (!in) {
        std::cerr << "font_builder: " << inPath << ": cannot open\n";
        return 1;
    }
    try {
        const std::vector<std::uint8_t> table = ParseFont(in, height);
        WriteAtomically(outPath, RenderSource(table, height, symbol, BaseName(inPath)));
    } catch (const Failure& f) {
        std::cerr << "font_builder: " << (f.file.empty() ? inPath : f.file);
        if (f.line > 0) std::cerr << ":" << f.line;
        std::cerr << ": " << f.what << "\n";
        return 1;
    }
    return 0;
}
