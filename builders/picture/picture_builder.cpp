// picture_builder: turns a list of shapes (assets/picture/skull.txt) into the
// 64 x 99 grey-level "RIX3" picture the show carries (assets/picture/skull.rix).
//
// The shapes describe a relief: "bone" shapes raise a height field (domes and
// rounded plateaus), "carve" shapes sink it and darken it (sockets, cavities).
// Each pixel is supersampled; every sample is lit from the height field's normal
// with a directional light, so sockets get a shadowed rim on the light side and a
// lit wall opposite, and domes darken towards their edges.
//
// Usage: picture_builder <params.txt> <out.rix>
// On any error one line "file:line: what" goes to stderr, the exit code is 1
// and no output file is left behind.
//
// The arithmetic is plain IEEE double (+ - * / sqrt floor, no library
// transcendentals except our own series below), so the output is the same on
// every compiler and machine when contraction into fused multiply-adds is off.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/deterministic_math.hpp"
#include "../common/parameter_file.hpp"

namespace {

using namespace builder;

constexpr int kWidth = 64;
constexpr int kHeight = 99;
constexpr int kMaxLevel = 63;

double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

double SmoothStep(double t) {
    t = Clamp(t, 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

struct Point {
    double x;
    double y;
};

// An ellipse (centre, radii, tilt) or a simple polygon.
struct Shape {
    bool ellipse = true;
    double cx = 0, cy = 0, rx = 1, ry = 1, cosT = 1, sinT = 0;
    std::vector<Point> points;

    // Squared normalised radius (< 1 inside) of an ellipse.
    double RadiusSquared(double x, double y) const {
        const double dx = x - cx, dy = y - cy;
        const double u = (dx * cosT + dy * sinT) / rx;
        const double v = (dy * cosT - dx * sinT) / ry;
        return u * u + v * v;
    }

    // Approximate distance from (x, y) to the outline, positive inside.
    double InsideDistance(double x, double y) const {
        if (ellipse) {
            const double dx = x - cx, dy = y - cy;
            const double u = dx * cosT + dy * sinT;
            const double v = dy * cosT - dx * sinT;
            const double f = (u * u) / (rx * rx) + (v * v) / (ry * ry) - 1.0;
            const double gu = 2.0 * u / (rx * rx), gv = 2.0 * v / (ry * ry);
            const double g = std::sqrt(gu * gu + gv * gv);
            const double limit = rx < ry ? rx : ry;
            if (g < 1e-12) return limit;
            const double d = -f / g;
            return d > limit ? limit : d;
        }
        bool inside = false;
        double best = 1e300;
        const std::size_t n = points.size();
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            const Point& a = points[j];
            const Point& b = points[i];
            if ((b.y > y) != (a.y > y)) {
                const double xc = b.x + (y - b.y) * (a.x - b.x) / (a.y - b.y);
                if (x < xc) inside = !inside;
            }
            const double ex = a.x - b.x, ey = a.y - b.y;
            const double len2 = ex * ex + ey * ey;
            double t = len2 > 0.0 ? ((x - b.x) * ex + (y - b.y) * ey) / len2 : 0.0;
            t = Clamp(t, 0.0, 1.0);
            const double px = b.x + t * ex - x, py = b.y + t * ey - y;
            const double d2 = px * px + py * py;
            if (d2 < best) best = d2;
        }
        const double d = std::sqrt(best);
        return inside ? d : -d;
    }
};

struct Operation {
    bool bone = true;     // bone raises the surface, carve sinks it
    Shape shape;
    double height = 0;    // bone: peak height; carve: depth
    double albedo = 1;    // brightness of the material, 0..1
    double soft = 1;      // bone polygon: width of the rounded rim; carve: width of the soft edge
};

struct Params {
    int samples = 0;
    double lightX = 0, lightY = 0, lightZ = 0;
    double ambient = -1, diffuse = -1, gain = -1;
    bool haveSize = false, haveSamples = false, haveLight = false;
    bool haveAmbient = false, haveDiffuse = false, haveGain = false;
    std::vector<Operation> ops;
};

Shape ReadEllipse(Fields& f) {
    Shape s;
    s.ellipse = true;
    s.cx = f.Number("centre x", -kWidth, 2 * kWidth);
    s.cy = f.Number("centre y", -kHeight, 2 * kHeight);
    s.rx = f.Number("radius x", 0.1, 200);
    s.ry = f.Number("radius y", 0.1, 200);
    const double tilt = f.Number("tilt", -360, 360);
    s.cosT = CosDeg(tilt);
    s.sinT = SinDeg(tilt);
    return s;
}

Shape ReadPolygon(Fields& f) {
    Shape s;
    s.ellipse = false;
    if (f.Left() < 6) Fail(f.Line(), "a polygon needs at least 3 points (x y pairs)");
    if (f.Left() % 2 != 0) Fail(f.Line(), "polygon points must come in x y pairs");
    while (f.More()) {
        Point p;
        p.x = f.Number("point x", -kWidth, 2 * kWidth);
        p.y = f.Number("point y", -kHeight, 2 * kHeight);
        s.points.push_back(p);
    }
    return s;
}

// teeth CX Y0 Y1 HALFWIDTH COUNT GAP CURVE HEIGHT ALBEDO ROUND
// A row of COUNT rounded boxes between rows Y0 (gum) and Y1 (biting edge),
// spread over an arch seen from the front: the teeth narrow towards the sides.
// CURVE moves the ends of the row down (positive) or up (negative).
void ReadTeeth(Fields& f, std::vector<Operation>& ops) {
    const double cx = f.Number("centre x", 0, kWidth);
    const double y0 = f.Number("gum row", 0, kHeight);
    const double y1 = f.Number("edge row", 0, kHeight);
    const double half = f.Number("half width", 1, kWidth);
    const int count = f.Integer("count", 1, 32);
    const double gap = f.Number("gap", 0, 8);
    const double curve = f.Number("curve", -20, 20);
    const double height = f.Number("height", 0.1, 200);
    const double albedo = f.Number("albedo", 0, 1);
    const double round = f.Number("round", 0.1, 50);
    f.End();
    if (y1 == y0) Fail(f.Line(), "gum row and edge row must differ");
    const double arch = 60.0;  // degrees of the arch seen across the row
    const double sinArch = SinDeg(arch);
    for (int i = 0; i < count; ++i) {
        const double u0 = -1.0 + 2.0 * i / count;
        const double u1 = -1.0 + 2.0 * (i + 1) / count;
        double xl = cx + half * SinDeg(u0 * arch) / sinArch;
        double xr = cx + half * SinDeg(u1 * arch) / sinArch;
        const double shrink = gap / 2.0 < (xr - xl) / 3.0 ? gap / 2.0 : (xr - xl) / 3.0;
        xl += shrink;
        xr -= shrink;
        const double dl = curve * u0 * u0, dr = curve * u1 * u1;
        Operation op;
        op.bone = true;
        op.shape.ellipse = false;
        op.shape.points = {{xl, y0 + dl}, {xr, y0 + dr}, {xr, y1 + dr}, {xl, y1 + dl}};
        op.height = height;
        op.albedo = albedo;
        op.soft = round;
        ops.push_back(op);
    }
}

Params ReadParams(const std::string& path) {
    Params p;
    for (const Command& c : ReadCommands(path)) {
        Fields f(c);
        auto once = [&](bool& seen) {
            if (seen) Fail(c.line, "'" + c.name + "' given twice");
            seen = true;
        };
        if (c.name == "size") {
            once(p.haveSize);
            const int w = f.Integer("width", 1, 4096);
            const int h = f.Integer("height", 1, 4096);
            f.End();
            if (w != kWidth || h != kHeight) Fail(c.line, "the picture must be 64 x 99");
        } else if (c.name == "samples") {
            once(p.haveSamples);
            p.samples = f.Integer("count", 1, 16);
            f.End();
        } else if (c.name == "light") {
            once(p.haveLight);
            p.lightX = f.Number("x", -100, 100);
            p.lightY = f.Number("y", -100, 100);
            p.lightZ = f.Number("z", -100, 100);
            f.End();
            const double len = std::sqrt(p.lightX * p.lightX + p.lightY * p.lightY + p.lightZ * p.lightZ);
            if (len < 1e-6) Fail(c.line, "the light direction is zero");
            p.lightX /= len;
            p.lightY /= len;
            p.lightZ /= len;
        } else if (c.name == "ambient") {
            once(p.haveAmbient);
            p.ambient = f.Number("level", 0, 4);
            f.End();
        } else if (c.name == "diffuse") {
            once(p.haveDiffuse);
            p.diffuse = f.Number("level", 0, 4);
            f.End();
        } else if (c.name == "gain") {
            once(p.haveGain);
            p.gain = f.Number("level", 0, 4);
            f.End();
        } else if (c.name == "bone" || c.name == "carve") {
            const std::string kind = f.Word("shape (ellipse or poly)");
            Operation op;
            op.bone = c.name == "bone";
            if (kind == "ellipse") {
                op.shape = ReadEllipse(f);
                op.height = f.Number(op.bone ? "height" : "depth", 0, 200);
                op.albedo = f.Number("albedo", 0, 1);
                if (!op.bone) op.soft = f.Number("soft", 0.01, 50);
                f.End();
            } else if (kind == "poly") {
                op.height = f.Number(op.bone ? "height" : "depth", 0, 200);
                op.albedo = f.Number("albedo", 0, 1);
                op.soft = f.Number(op.bone ? "round" : "soft", 0.01, 50);
                op.shape = ReadPolygon(f);
            } else {
                Fail(c.line, "unknown shape '" + kind + "' (ellipse or poly)");
            }
            p.ops.push_back(op);
        } else if (c.name == "teeth") {
            ReadTeeth(f, p.ops);
        } else {
            Fail(c.line, "unknown command '" + c.name + "'");
        }
    }
    const struct {
        bool seen;
        const char* name;
    } required[] = {{p.haveSize, "size"},       {p.haveSamples, "samples"}, {p.haveLight, "light"},
                    {p.haveAmbient, "ambient"}, {p.haveDiffuse, "diffuse"}, {p.haveGain, "gain"}};
    for (const auto& r : required)
        if (!r.seen) Fail(0, std::string("missing '") + r.name + "' line");
    if (p.ops.empty()) Fail(0, "no shapes");
    return p;
}

// The surface at one sample point.
struct Surface {
    bool covered = false;
    double height = 0;
    double albedo = 0;
};

Surface Evaluate(const std::vector<Operation>& ops, double x, double y) {
    Surface s;
    for (const Operation& op : ops) {
        if (op.bone) {
            double h;
            if (op.shape.ellipse) {
                const double r2 = op.shape.RadiusSquared(x, y);
                if (r2 >= 1.0) continue;
                h = op.height * std::sqrt(1.0 - r2);
            } else {
                const double d = op.shape.InsideDistance(x, y);
                if (d <= 0.0) continue;
                const double t = 1.0 - Clamp(d / op.soft, 0.0, 1.0);
                h = op.height * std::sqrt(1.0 - t * t);
            }
            if (!s.covered || h >= s.height) {
                s.covered = true;
                s.height = h;
                s.albedo = op.albedo;
            }
        } else {
            if (!s.covered) continue;
            const double d = op.shape.InsideDistance(x, y);
            if (d <= 0.0) continue;
            const double w = SmoothStep(d / op.soft);
            s.height -= op.height * w;
            s.albedo += (op.albedo - s.albedo) * w;
        }
    }
    return s;
}

std::size_t Index(int col, int row, int width) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(col);
}

std::vector<std::uint8_t> Render(const Params& p) {
    const int n = p.samples;
    const double step = 1.0 / n;
    // Height field on the sample grid with a one-sample margin for the slopes.
    const int gw = kWidth * n + 2, gh = kHeight * n + 2;
    std::vector<Surface> grid(static_cast<std::size_t>(gw) * static_cast<std::size_t>(gh));
    for (int j = 0; j < gh; ++j)
        for (int i = 0; i < gw; ++i) {
            const double x = (i - 1 + 0.5) * step;
            const double y = (j - 1 + 0.5) * step;
            grid[Index(i, j, gw)] = Evaluate(p.ops, x, y);
        }
    auto at = [&](int i, int j) -> const Surface& { return grid[Index(i, j, gw)]; };

    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight, 0);
    for (int row = 0; row < kHeight; ++row)
        for (int col = 0; col < kWidth; ++col) {
            double sum = 0.0;
            for (int sj = 0; sj < n; ++sj)
                for (int si = 0; si < n; ++si) {
                    const int i = col * n + si + 1, j = row * n + sj + 1;
                    const Surface& s = at(i, j);
                    if (!s.covered) continue;
                    // Uncovered neighbours count as height 0, so outlines slope away.
                    auto h = [&](int a, int b) { return at(a, b).covered ? at(a, b).height : 0.0; };
                    const double gx = (h(i + 1, j) - h(i - 1, j)) / (2.0 * step);
                    const double gy = (h(i, j + 1) - h(i, j - 1)) / (2.0 * step);
                    // Normal of z = height(x, y), z pointing out of the picture.
                    const double len = std::sqrt(gx * gx + gy * gy + 1.0);
                    const double lambert = (-gx * p.lightX - gy * p.lightY + p.lightZ) / len;
                    const double light = p.ambient + p.diffuse * (lambert > 0.0 ? lambert : 0.0);
                    sum += s.albedo * light;
                }
            const double level = p.gain * kMaxLevel * sum / (n * n);
            const double rounded = std::floor(Clamp(level, 0.0, kMaxLevel) + 0.5);
            pixels[Index(col, row, kWidth)] = static_cast<std::uint8_t>(rounded);
        }

    // The picture is laid over a backdrop: its outermost pixels must stay black.
    for (int row = 0; row < kHeight; ++row)
        for (int col = 0; col < kWidth; ++col) {
            const bool edge = row == 0 || col == 0 || row == kHeight - 1 || col == kWidth - 1;
            if (edge && pixels[Index(col, row, kWidth)] != 0) {
                std::ostringstream s;
                s << "the shapes reach the picture's border (column " << col << ", row " << row
                  << "); keep a black frame of one pixel";
                Fail(0, s.str());
            }
        }
    return pixels;
}

void PutU16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// "RIX3", width, height, palette type 0xAF, storage 0 (raw), 256 grey entries, pixels.
std::vector<std::uint8_t> EncodeRix(const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> out = {'R', 'I', 'X', '3'};
    PutU16(out, kWidth);
    PutU16(out, kHeight);
    out.push_back(0xAF);
    out.push_back(0x00);
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<std::uint8_t>(i * 63 / 255);
        out.insert(out.end(), {grey, grey, grey});
    }
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    return RunBuilder(argc, argv, "picture_builder <params.txt> <out.rix>",
                      [](const std::string& params) { return EncodeRix(Render(ReadParams(params))); });
}
