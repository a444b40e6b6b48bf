// The parameter files of the asset builders: commands with numeric fields, '#' comments,
// continuation lines; one error reported as "file:line: what". Also the write that leaves
// no partial file behind.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
};

[[noreturn]] inline void Fail(int line, const std::string& what) { throw Failure{line, what}; }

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
        const int line = LineOfNext();
        const double v = Number(name);
        if (v < lo || v > hi) {
            std::ostringstream s;
            s << name << " " << v << " outside " << lo << ".." << hi;
            Fail(line, s.str());
        }
        return v;
    }

    int Integer(const char* name, int lo, int hi) {
        const Token& t = Next(name);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(t.text.c_str(), &end, 10);
        if (end == t.text.c_str() || *end != '\0' || errno == ERANGE)
            Fail(t.line, std::string("bad integer '") + t.text + "' for " + name);
        if (v < lo || v > hi) {
            std::ostringstream s;
            s << name << " " << v << " outside " << lo << ".." << hi;
            Fail(t.line, s.str());
        }
        return static_cast<int>(v);
    }

    std::string Word(const char* name) { return Next(name).text; }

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
    int LineOfNext() const { return More() ? c_.fields[next_].line : LastLine(); }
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

// Splits the file into commands; '#' starts a comment, and a line that starts
// with a number continues the command above it.
inline std::vector<Command> ReadCommands(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(0, "cannot open");
    std::vector<Command> commands;
    std::string raw;
    int line = 0;
    while (std::getline(in, raw)) {
        ++line;
        const std::size_t hash = raw.find('#');
        if (hash != std::string::npos) raw.resize(hash);
        std::istringstream words(raw);
        std::string t;
        bool first = true;
        while (words >> t) {
            if (first && !StartsNumber(t)) {
                commands.push_back(Command{t, line, {}});
            } else {
                if (first && commands.empty()) Fail(line, "numbers before the first command");
                commands.back().fields.push_back(Token{t, line});
            }
            first = false;
        }
    }
    if (in.bad()) Fail(0, "read error");
    return commands;
}


inline bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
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
        if (!WriteFileAtomically(output, build(params))) {
            std::cerr << output << ": cannot write\n";
            return 1;
        }
    } catch (const Failure& f) {
        if (f.line > 0)
            std::cerr << params << ":" << f.line << ": " << f.what << "\n";
        else
            std::cerr << params << ": " << f.what << "\n";
        return 1;
    }
    return 0;
}

}  // namespace builder
