// Checks the committed picture and point cloud: the layouts the show reads, and
// that they still look like a skull and a duck after someone edits their sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef RETRACE_SOURCE_DIR
#error "RETRACE_SOURCE_DIR must name the repository root"
#endif

namespace {

std::vector<std::uint8_t> ReadAsset(const std::string& relative) {
    std::ifstream in(std::string(RETRACE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- the picture

constexpr int kWidth = 64;
constexpr int kHeight = 99;
constexpr std::size_t kPictureSize = 7114;
constexpr std::size_t kPixelOffset = 778;

class SkullPicture : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = ReadAsset("assets/picture/skull.rix");
        ASSERT_EQ(file_.size(), kPictureSize);
    }

    int Pixel(int col, int row) const {
        return file_[kPixelOffset + static_cast<std::size_t>(row * kWidth + col)];
    }

    double Mean(int col0, int col1, int row0, int row1) const {
        double sum = 0;
        int n = 0;
        for (int r = row0; r <= row1; ++r)
            for (int c = col0; c <= col1; ++c, ++n) sum += Pixel(c, r);
        return sum / n;
    }

    // First and last non-black column of a row, or {-1, -1}.
    std::pair<int, int> Span(int row) const {
        int first = -1, last = -1;
        for (int c = 0; c < kWidth; ++c)
            if (Pixel(c, row) != 0) {
                if (first < 0) first = c;
                last = c;
            }
        return {first, last};
    }

    std::vector<std::uint8_t> file_;
};

TEST_F(SkullPicture, HeaderIsAnUncompressedRix3OfTheRightSize) {
    EXPECT_EQ(std::string(file_.begin(), file_.begin() + 4), "RIX3");
    EXPECT_EQ(file_[4] | file_[5] << 8, kWidth);
    EXPECT_EQ(file_[6] | file_[7] << 8, kHeight);
    EXPECT_EQ(file_[8], 0xAF);
    EXPECT_EQ(file_[9], 0);
    EXPECT_EQ(kPixelOffset + static_cast<std::size_t>(kWidth * kHeight), kPictureSize);
}

TEST_F(SkullPicture, PaletteIsAGreyRampOfSixBitValues) {
    for (int i = 0; i < 256; ++i) {
        const std::size_t at = 10 + 3 * static_cast<std::size_t>(i);
        SCOPED_TRACE(i);
        EXPECT_LE(file_[at], 63);
        EXPECT_EQ(file_[at], file_[at + 1]);
        EXPECT_EQ(file_[at], file_[at + 2]);
        if (i > 0) {
            EXPECT_GE(file_[at], file_[at - 3]);
        }
    }
    EXPECT_EQ(file_[10], 0);
    EXPECT_EQ(file_[10 + 3 * 255], 63);
}

TEST_F(SkullPicture, PixelsAreGreyLevelsThatUseTheWholeRange) {
    int brightest = 0;
    for (std::size_t i = kPixelOffset; i < file_.size(); ++i) {
        ASSERT_LE(file_[i], 63) << "pixel " << i - kPixelOffset;
        brightest = std::max<int>(brightest, file_[i]);
    }
    EXPECT_GE(brightest, 60);
}

TEST_F(SkullPicture, SurroundIsBlackAllRound) {
    for (int c = 0; c < kWidth; ++c) {
        EXPECT_EQ(Pixel(c, 0), 0) << "column " << c;
        EXPECT_EQ(Pixel(c, kHeight - 1), 0) << "column " << c;
    }
    for (int r = 0; r < kHeight; ++r) {
        EXPECT_EQ(Pixel(0, r), 0) << "row " << r;
        EXPECT_EQ(Pixel(kWidth - 1, r), 0) << "row " << r;
    }
}

// Boxes on the features that skull.txt places; each dark opening must be far
// darker than the bone of the forehead.
TEST_F(SkullPicture, OpeningsAreDarkInsideBrightBone) {
    const double forehead = Mean(24, 40, 15, 30);
    EXPECT_GT(forehead, 40.0);
    const struct {
        const char* name;
        int col0, col1, row0, row1;
    } openings[] = {
        {"left eye socket", 17, 23, 47, 53},
        {"right eye socket", 40, 46, 47, 53},
        {"nasal cavity", 30, 33, 61, 66},
    };
    for (const auto& o : openings) {
        SCOPED_TRACE(o.name);
        EXPECT_LT(Mean(o.col0, o.col1, o.row0, o.row1), 0.2 * forehead);
    }
    // The cheekbones beside the sockets are bone again.
    EXPECT_GT(Mean(9, 15, 55, 60), 4.0 * Mean(17, 23, 47, 53));
    EXPECT_GT(Mean(48, 54, 55, 60), 4.0 * Mean(40, 46, 47, 53));
}

TEST_F(SkullPicture, LightComesFromTheUpperLeft) {
    EXPECT_GT(Mean(8, 26, 10, 35), 1.3 * Mean(37, 55, 10, 35));  // left of the brain case brighter than right
    EXPECT_GT(Mean(20, 44, 8, 20), Mean(20, 44, 86, 95));          // crown brighter than chin
}

// Teeth show as separate bright runs along a row, split by dark gaps.
TEST_F(SkullPicture, TeethRowsAreSplitByGaps) {
    for (const int row : {77, 83}) {
        int runs = 0;
        bool inTooth = false;
        for (int c = 14; c < 50; ++c) {
            const bool bright = Pixel(c, row) > 12;
            if (bright && !inTooth) ++runs;
            inTooth = bright;
        }
        EXPECT_GE(runs, 8) << "row " << row;
    }
}

TEST_F(SkullPicture, OutlineIsSymmetricAndNarrowsToTheJaw) {
    for (int r = 1; r < kHeight - 1; ++r) {
        const auto [first, last] = Span(r);
        if (first < 0) continue;
        EXPECT_NEAR(first + last, kWidth - 1, 2) << "row " << r;
    }
    const auto [craniumLeft, craniumRight] = Span(36);
    const auto [jawLeft, jawRight] = Span(88);
    EXPECT_GT(craniumRight - craniumLeft, jawRight - jawLeft + 15);
}

// ------------------------------------------------------------ the point cloud

constexpr std::size_t kCloudSize = 3240;
constexpr int kRecords = 270;
constexpr double kScale = 20.5;  // the loader divides every stored value by this

struct Point {
    double x, y, z;
};

class DuckPoints : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = ReadAsset("assets/duck/duck.bin");
        ASSERT_EQ(file_.size(), kCloudSize);
    }

    // Stored value of coordinate axis (0 x, 1 y, 2 z) of record k (1..270):
    // record k starts 3240 - 12 (k - 1) bytes before the end of the file.
    float Stored(int k, int axis) const {
        const std::size_t at = file_.size() - (kCloudSize - 12 * static_cast<std::size_t>(k - 1)) +
                               4 * static_cast<std::size_t>(axis);
        const std::uint32_t bits = static_cast<std::uint32_t>(file_[at]) | static_cast<std::uint32_t>(file_[at + 1]) << 8 |
                                   static_cast<std::uint32_t>(file_[at + 2]) << 16 |
                                   static_cast<std::uint32_t>(file_[at + 3]) << 24;
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    // The vertex as the show holds it after loading.
    Point Loaded(int k) const {
        return Point{static_cast<float>(Stored(k, 0) / kScale), static_cast<float>(Stored(k, 1) / kScale),
                     static_cast<float>(Stored(k, 2) / kScale)};
    }

    std::vector<Point> Drawn() const {
        std::vector<Point> out;
        for (int k = 2; k < kRecords; ++k) out.push_back(Loaded(k));
        return out;
    }

    std::vector<std::uint8_t> file_;
};

TEST_F(DuckPoints, EveryVertexIsFiniteAndWithinTheLayoutBounds) {
    const struct {
        const char* axis;
        double lo, hi;
    } bounds[] = {{"x", -44.1, 44.6}, {"y", -80.6, 104.1}, {"z", -38.2, 72.2}};
    for (int k = 1; k <= kRecords; ++k) {
        SCOPED_TRACE(k);
        const Point p = Loaded(k);
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            ASSERT_TRUE(std::isfinite(Stored(k, a)));
            EXPECT_GE(Stored(k, a), bounds[a].lo * kScale) << bounds[a].axis;
            EXPECT_LE(Stored(k, a), bounds[a].hi * kScale) << bounds[a].axis;
            EXPECT_GE(c[a], bounds[a].lo) << bounds[a].axis;
            EXPECT_LE(c[a], bounds[a].hi) << bounds[a].axis;
        }
        EXPECT_LE(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 114.6);
    }
}

TEST_F(DuckPoints, DrawnVerticesAreDistinct) {
    const std::vector<Point> pts = Drawn();
    for (std::size_t i = 0; i < pts.size(); ++i)
        for (std::size_t j = i + 1; j < pts.size(); ++j) {
            const double dx = pts[i].x - pts[j].x, dy = pts[i].y - pts[j].y, dz = pts[i].z - pts[j].z;
            EXPECT_GT(dx * dx + dy * dy + dz * dz, 0.25) << "vertices " << i + 2 << " and " << j + 2;
        }
}

// Long along y (tail to bill), tall along z, narrowest across x, and centred
// across so that it turns about its middle.
TEST_F(DuckPoints, ShapeIsLongerThanTallAndTallerThanWide) {
    Point lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9};
    double sumX = 0;
    const std::vector<Point> pts = Drawn();
    for (const Point& p : pts) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        sumX += p.x;
    }
    EXPECT_GT(hi.y - lo.y, 1.5 * (hi.x - lo.x));
    EXPECT_GT(hi.y - lo.y, hi.z - lo.z);
    EXPECT_GT(hi.z - lo.z, hi.x - lo.x);
    EXPECT_NEAR(lo.x + hi.x, 0.0, 2.0);
    EXPECT_NEAR(sumX / static_cast<double>(pts.size()), 0.0, 1.0);
}

// The head stands up at the front: the highest points lie forward of the
// middle, the rearmost points (the tail) low, and the frontmost (the bill) sit
// at head height.
TEST_F(DuckPoints, HeadIsHighAtTheFrontAndTheTailLowAtTheBack) {
    std::vector<Point> pts = Drawn();
    auto meanOf = [](const std::vector<Point>& v, std::size_t n, double Point::*field) {
        double s = 0;
        for (std::size_t i = 0; i < n; ++i) s += v[i].*field;
        return s / static_cast<double>(n);
    };
    const std::size_t tenth = pts.size() / 10;
    std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.z > b.z; });
    EXPECT_GT(meanOf(pts, tenth, &Point::y), 40.0);
    std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.y > b.y; });
    EXPECT_GT(meanOf(pts, tenth, &Point::z), 30.0);
    std::sort(pts.begin(), pts.end(), [](const Point& a, const Point& b) { return a.y < b.y; });
    EXPECT_LT(meanOf(pts, tenth, &Point::z), 20.0);
}

}  // namespace
