// duck_builder: turns a description of a duck as ellipsoids (assets/duck/duck.txt)
// into the 270-vertex point cloud the show appends to its program file
// (assets/duck/duck.bin): 270 records of three little-endian IEEE singles.
//
// Every part spreads its points evenly over its own surface (a golden-angle
// spiral); points that fall inside another part are dropped, so only the outer
// skin of the union is drawn. The loader divides every stored value by 20.5;
// the builder stores the coordinates multiplied by 20.5 and checks that the
// loaded object keeps within the bounds the show is laid out for.
//
// Usage: duck_builder <params.txt> <out.bin>
// On any error one line "file:line: what" goes to stderr, the exit code is 1
// and no output file is left behind.
//
// The arithmetic is plain IEEE double (+ - * / sqrt, and our own sine series),
// so the output is the same on every compiler and machine when contraction into
// fused multiply-adds is off.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/deterministic_math.hpp"
#include "../common/parameter_file.hpp"

namespace {

using namespace builder;

constexpr int kRecords = 270;
constexpr int kDrawn = kRecords - 2;  // the first and the last record are never drawn
constexpr double kStoreScale = 20.5;  // the loader divides every stored value by this
constexpr double kGoldenAngleDeg = 137.50776405003785;  // 180 * (3 - sqrt 5)
constexpr double kInsideLimit = 0.98;  // squared normalised radius below which a point is hidden

// Bounds of the loaded object (stored value / 20.5) that the show's layout assumes.
constexpr double kMinX = -44.1, kMaxX = 44.6;
constexpr double kMinY = -80.6, kMaxY = 104.1;
constexpr double kMinZ = -38.2, kMaxZ = 72.2;
constexpr double kMaxRadius = 114.6;

struct Vec {
    double x, y, z;
};

// Orientation of a part: roll about y, then pitch about x, then yaw about z.
// Positive pitch lifts the part's +y end towards +z; positive yaw turns its +y
// end towards -x; positive roll turns its +z side towards +x.
struct Orientation {
    double cp = 1, sp = 0, cy = 1, sy = 0, cr = 1, sr = 0;

    Vec Apply(Vec v) const {
        const Vec r{v.x * cr + v.z * sr, v.y, -v.x * sr + v.z * cr};
        const Vec p{r.x, r.y * cp - r.z * sp, r.y * sp + r.z * cp};
        return Vec{p.x * cy - p.y * sy, p.x * sy + p.y * cy, p.z};
    }

    Vec Undo(Vec v) const {
        const Vec p{v.x * cy + v.y * sy, -v.x * sy + v.y * cy, v.z};
        const Vec r{p.x, p.y * cp + p.z * sp, -p.y * sp + p.z * cp};
        return Vec{r.x * cr - r.z * sr, r.y, r.x * sr + r.z * cr};
    }
};

struct Part {
    std::string name;
    int line = 0;
    int count = 0;
    Vec centre{0, 0, 0};
    Vec radii{1, 1, 1};
    Orientation turn;

    Vec SurfacePoint(Vec unit) const {
        const Vec t = turn.Apply(Vec{unit.x * radii.x, unit.y * radii.y, unit.z * radii.z});
        return Vec{t.x + centre.x, t.y + centre.y, t.z + centre.z};
    }

    bool Hides(Vec v) const {
        const Vec l = turn.Undo(Vec{v.x - centre.x, v.y - centre.y, v.z - centre.z});
        const double u = l.x / radii.x, w = l.y / radii.y, h = l.z / radii.z;
        return u * u + w * w + h * h < kInsideLimit;
    }
};

struct Hidden {
    Vec at;
    int line;
};

struct Params {
    std::vector<Hidden> hidden;
    std::vector<Part> parts;
};

Params ReadParams(const std::string& path) {
    Params p;
    for (const Command& c : ReadCommands(path)) {
        Fields f(c);
        if (c.name == "hidden") {
            if (p.hidden.size() == 2) Fail(c.line, "only two 'hidden' points (the first and the last record)");
            Vec v;
            v.x = f.Number("x", -200, 200);
            v.y = f.Number("y", -200, 200);
            v.z = f.Number("z", -200, 200);
            f.End();
            p.hidden.push_back(Hidden{v, c.line});
        } else if (c.name == "part") {
            Part part;
            part.line = c.line;
            part.name = f.Word("name");
            for (const Part& other : p.parts)
                if (other.name == part.name) Fail(c.line, "part '" + part.name + "' given twice");
            part.count = f.Integer("point count", 1, kDrawn);
            part.centre.x = f.Number("centre x", -200, 200);
            part.centre.y = f.Number("centre y", -200, 200);
            part.centre.z = f.Number("centre z", -200, 200);
            part.radii.x = f.Number("radius x", 0.1, 200);
            part.radii.y = f.Number("radius y", 0.1, 200);
            part.radii.z = f.Number("radius z", 0.1, 200);
            const double pitch = f.Number("pitch", -360, 360);
            const double yaw = f.Number("yaw", -360, 360);
            const double roll = f.Number("roll", -360, 360);
            f.End();
            part.turn = Orientation{CosDeg(pitch), SinDeg(pitch), CosDeg(yaw), SinDeg(yaw), CosDeg(roll), SinDeg(roll)};
            p.parts.push_back(part);
        } else {
            Fail(c.line, "unknown command '" + c.name + "'");
        }
    }
    if (p.hidden.size() != 2) Fail(0, "needs two 'hidden' lines (the first and the last record)");
    int total = 0;
    for (const Part& part : p.parts) total += part.count;
    if (total != kDrawn) {
        std::ostringstream s;
        s << "the parts hold " << total << " points; the object needs exactly " << kDrawn;
        Fail(0, s.str());
    }
    return p;
}

// The points of one part that no other part hides, exactly part.count of them.
// The spiral is made denser until enough points show; any surplus is thinned
// out evenly along the spiral.
std::vector<Vec> PartPoints(const Params& p, std::size_t index) {
    const Part& part = p.parts[index];
    const int limit = 16 * part.count + 64;
    for (int n = part.count; n <= limit; ++n) {
        std::vector<Vec> shown;
        for (int i = 0; i < n; ++i) {
            const double h = 1.0 - 2.0 * (i + 0.5) / n;  // height on the unit sphere, along local z
            const double ring = std::sqrt(1.0 - h * h);
            const double angle = kGoldenAngleDeg * i;
            const Vec v = part.SurfacePoint(Vec{ring * CosDeg(angle), ring * SinDeg(angle), h});
            bool hidden = false;
            for (std::size_t o = 0; o < p.parts.size() && !hidden; ++o)
                hidden = o != index && p.parts[o].Hides(v);
            if (!hidden) shown.push_back(v);
        }
        const std::size_t want = static_cast<std::size_t>(part.count);
        if (shown.size() < want) continue;
        std::vector<Vec> kept;
        for (std::size_t j = 0; j < want; ++j) kept.push_back(shown[j * shown.size() / want]);
        return kept;
    }
    Fail(part.line, "part '" + part.name + "' lies almost wholly inside other parts");
}

float Stored(double v) { return static_cast<float>(v * kStoreScale); }

struct Placed {
    Vec at;
    int line;  // the line of the part or hidden point it comes from
};

// The cloud as stored: record 1, the parts' points in file order, record 270.
std::vector<float> Build(const Params& p) {
    std::vector<Placed> all;
    all.push_back(Placed{p.hidden[0].at, p.hidden[0].line});
    for (std::size_t i = 0; i < p.parts.size(); ++i)
        for (const Vec& v : PartPoints(p, i)) all.push_back(Placed{v, p.parts[i].line});
    all.push_back(Placed{p.hidden[1].at, p.hidden[1].line});

    std::vector<float> out;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Vec& v = all[k].at;
        const float sx = Stored(v.x), sy = Stored(v.y), sz = Stored(v.z);
        // What the loader will hold, and whether the show's layout fits it.
        const double x = static_cast<float>(sx / kStoreScale);
        const double y = static_cast<float>(sy / kStoreScale);
        const double z = static_cast<float>(sz / kStoreScale);
        const double r = std::sqrt(x * x + y * y + z * z);
        if (x < kMinX || x > kMaxX || y < kMinY || y > kMaxY || z < kMinZ || z > kMaxZ || r > kMaxRadius) {
            std::ostringstream s;
            s << "point " << k + 1 << " (" << x << ", " << y << ", " << z << ") lies outside x " << kMinX << ".."
              << kMaxX << ", y " << kMinY << ".." << kMaxY << ", z " << kMinZ << ".." << kMaxZ << " or radius "
              << kMaxRadius;
            Fail(all[k].line, s.str());
        }
        out.insert(out.end(), {sx, sy, sz});
    }
    return out;
}

std::vector<std::uint8_t> Encode(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (const float v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>((bits >> (8 * b)) & 0xFF));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    return RunBuilder(argc, argv, "duck_builder <params.txt> <out.bin>",
                      [](const std::string& params) { return Encode(Build(ReadParams(params))); });
}
