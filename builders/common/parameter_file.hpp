// The parameter files of the asset builders: commands with numeric fields, "quoted text",
// '#' comments, continuation lines; one error reported as "file:line: what". Also the output
// write, which leaves no partial file behind.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace builder {

struct Failure {
    int line;  // 0: the message concerns the whole file
    std::string what;
    std::string file = {};  // empty: the file being read
};

[[noreturn]] inline void Fail(int line, const std::string& what) { throw Failure{line, what}; }

[[noreturn]] inline void Fail(const std::string& file, int line, const std::string& what) {
    throw Failure{line, what, file};
}

// "file:line: what", or "file: what" when it concerns the whole file; `reading` stands in for
// a failure that names no file.
inline std::string Describe(const Failure& f, const std::string& reading) {
    const std::string& file = f.file.empty() ? reading : f.file;
    if (f.line > 0) return file + ":" + std::to_string(f.line) + ": " + f.what;
    return file + ": " + f.what;
}

// Calls read(); a failure from it that names no file is one in `path`.
template <typename Read>
auto InFile(const std::string& path, Read read) -> decltype(read()) {
    try {
        return read();
    } catch (Failure& f) {
        if (f.file.empty()) f.file = path;
        throw;
    }
}

struct Line {
    int number;
    std::string text;
};

// The lines of a text file, without a trailing CR; anything but printable ASCII and tabs
// is refused.
inline std::vector<Line> ReadLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(0, "cannot open");
    std::vector<Line> lines;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        for (const unsigned char c : text)
            if (c != '\t' && (c < 32 || c > 126)) Fail(number, "non-ASCII or control character");
        lines.push_back(Line{number, text});
    }
    if (in.bad()) Fail(0, "read error");
    return lines;
}

// Splits a line on blanks. "..." is one word, quotes included, and keeps its blanks; with
// `comments`, a '#' outside quotes ends the line.
inline std::vector<std::string> SplitWords(int line, const std::string& text, bool comments) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '#' && comments) {
            break;
        } else if (c == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string::npos) Fail(line, "unterminated quoted text");
            words.push_back(text.substr(i, close - i + 1));
            i = close + 1;
        } else {
            std::size_t j = i;
            while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '"' &&
                   !(text[j] == '#' && comments))
                ++j;
            words.push_back(text.substr(i, j - i));
            i = j;
        }
    }
    return words;
}

// The text inside a quoted word, at most `longest` characters.
inline std::string Unquote(int line, const std::string& word, std::size_t longest, const std::string& what) {
    if (word.size() < 2 || word.front() != '"' || word.back() != '"') Fail(line, what + " must be quoted text");
    std::string text = word.substr(1, word.size() - 2);
    if (text.size() > longest) Fail(line, what + " is longer than " + std::to_string(longest) + " characters");
    return text;
}

struct Token {
    std::string text;
    int line;
};

// One command: its name and the fields after it, possibly spread over
// continuation lines (lines that start with a number).
struct Command {
    std::string name;
    int line;
    std::vector<Token> fields;
};

// Reads the fields of one command in order.
class Fields {
public:
    explicit Fields(const Command& c) : c_(c) {}

    double Number(const char* name) {
        const Token& t = Next(name);
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(t.text.c_str(), &end);
        if (end == t.text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
            Fail(t.line, std::string("bad number '") + t.text + "' for " + name);
        return v;
    }

    double Number(const char* name, double lo, double hi) {
        const std::size_t at = next_;
        const double v = Number(name);
        if (v < lo || v > hi) Outside(c_.fields[at], name, lo, hi);
        return v;
    }

    int Integer(const char* name, int lo, int hi) {
        const Token& t = Next(name);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(t.text.c_str(), &end, 10);
        if (end == t.text.c_str() || *end != '\0' || errno == ERANGE)
            Fail(t.line, std::string("bad integer '") + t.text + "' for " + name);
        if (v < lo || v > hi) Outside(t, name, lo, hi);
        return static_cast<int>(v);
    }

    std::string Word(const char* name) { return Next(name).text; }

    std::string Text(const char* name, std::size_t longest) {
        const Token& t = Next(name);
        return Unquote(t.line, t.text, longest, name);
    }

    bool More() const { return next_ < c_.fields.size(); }
    std::size_t Left() const { return c_.fields.size() - next_; }
    int Line() const { return c_.line; }

    void End() const {
        if (More()) {
            const Token& t = c_.fields[next_];
            Fail(t.line, "unexpected '" + t.text + "' after the last field of '" + c_.name + "'");
        }
    }

private:
    // Names the value as written.
    template <typename Bound>
    [[noreturn]] static void Outside(const Token& t, const char* name, Bound lo, Bound hi) {
        std::ostringstream s;
        s << name << " " << t.text << " outside " << lo << ".." << hi;
        Fail(t.line, s.str());
    }

    int LastLine() const { return c_.fields.empty() ? c_.line : c_.fields.back().line; }

    const Token& Next(const char* name) {
        if (!More()) Fail(LastLine(), "'" + c_.name + "' is missing its " + name);
        return c_.fields[next_++];
    }

    const Command& c_;
    std::size_t next_ = 0;
};

inline bool StartsNumber(const std::string& t) {
    const char c = t[0];
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
}

// Splits the file into commands; a line that starts with a number continues the command
// above it.
inline std::vector<Command> ReadCommands(const std::string& path) {
    std::vector<Command> commands;
    for (const Line& line : ReadLines(path)) {
        bool first = true;
        for (const std::string& word : SplitWords(line.number, line.text, true)) {
            if (first && !StartsNumber(word)) {
                commands.push_back(Command{word, line.number, {}});
            } else {
                if (first && commands.empty()) Fail(line.number, "numbers before the first command");
                commands.back().fields.push_back(Token{word, line.number});
            }
            first = false;
        }
    }
    return commands;
}

// Writes the output where its name leads. A device or pipe is written directly; a regular
// file (or a new one) is replaced only once the new bytes are complete: they go to a
// temporary file beside it, which is then renamed. A symbolic link stays and its target is
// written.
inline bool WriteOutput(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::file_status status = fs::status(name, error);
    auto write = [&](const std::string& path) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        return static_cast<bool>(out);
    };
    if (fs::exists(status) && !fs::is_regular_file(status)) return write(name);
    fs::path path = name;
    for (int links = 0; fs::is_symlink(fs::symlink_status(path, error)); ++links) {
        const fs::path target = fs::read_symlink(path, error);
        if (error || links == 40) return false;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    const std::string temp = path.string() + ".tmp";
    if (!write(temp) || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// The builders' command line: `<tool> <params.txt> <out>`. `build` turns the parameter file
// into the output bytes; an error in the file is reported as "file:line: what", exit code 1.
inline int RunBuilder(int argc, char** argv, const char* usage,
                      const std::function<std::vector<std::uint8_t>(const std::string&)>& build) {
    if (argc != 3) {
        std::cerr << "usage: " << usage << "\n";
        return 1;
    }
    const std::string params = argv[1];
    const std::string output = argv[2];
    try {
        if (!WriteOutput(output, build(params))) {
            std::cerr << output << ": cannot write\n";
            return 1;
        }
    } catch (const Failure& f) {
        std::cerr << Describe(f, params) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace builder
