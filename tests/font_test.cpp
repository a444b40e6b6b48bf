// Checks the two CP437 fonts built from assets/font: the caption glyphs of the
// 8 x 8 FontTable bit for bit, and the shape rules both fonts rely on (box
// lines that join across cells, blocks, shades, no missing printable glyph).

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "tests/support/known_answers.hpp"

namespace retrace {
extern const uint8_t FontTable[2048];
extern const uint8_t TextModeFont[4096];
}  // namespace retrace

namespace {

struct FontView {
    const char* name;
    const uint8_t* data;
    int height;
    // Box-drawing geometry: rows of the single and double horizontal lines.
    int singleRow;
    int doubleRows[2];

    int Row(int code, int r) const { return data[code * height + r]; }
    bool Blank(int code) const {
        for (int r = 0; r < height; ++r) {
            if (Row(code, r) != 0) return false;
        }
        return true;
    }
    // Bit mask of the rows whose pixel in column x (0 = left) is set.
    uint32_t Column(int code, int x) const {
        uint32_t mask = 0;
        for (int r = 0; r < height; ++r) {
            if (Row(code, r) & (0x80u >> x)) mask |= 1u << r;
        }
        return mask;
    }
    int SetPixels(int code) const {
        int n = 0;
        for (int r = 0; r < height; ++r) n += std::popcount(data[code * height + r]);
        return n;
    }
};

const FontView kFont8{"FontTable", retrace::FontTable, 8, 3, {2, 4}};
const FontView kFont16{"TextModeFont", retrace::TextModeFont, 16, 7, {6, 8}};
const FontView kFonts[] = {kFont8, kFont16};

std::string Hex(int code) {
    static const char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[code >> 4], kDigits[code & 15]} + "h";
}

// The glyphs the captions use, and three more reference glyphs, as bit rows.
TEST(FontTable, ReferenceGlyphsMatchRowForRow) {
    for (const auto& [code, rows] : retrace::testing::known::Glyphs()) {
        for (int r = 0; r < 8; ++r) {
            int bits = 0;
            for (int c = 0; c < 8; ++c) bits |= rows[static_cast<std::size_t>(r)][c] == '#' ? 0x80 >> c : 0;
            EXPECT_EQ(kFont8.Row(code, r), bits) << "glyph " << Hex(code) << " row " << r;
        }
    }
}

// Arms of the box-drawing characters B3h..DAh: up, down, left, right;
// 0 none, 1 single line, 2 double line.
struct BoxGlyph {
    int code;
    int up, down, left, right;
};

constexpr BoxGlyph kBoxes[] = {
    {0xB3, 1, 1, 0, 0}, {0xB4, 1, 1, 1, 0}, {0xB5, 1, 1, 2, 0}, {0xB6, 2, 2, 1, 0},
    {0xB7, 0, 2, 1, 0}, {0xB8, 0, 1, 2, 0}, {0xB9, 2, 2, 2, 0}, {0xBA, 2, 2, 0, 0},
    {0xBB, 0, 2, 2, 0}, {0xBC, 2, 0, 2, 0}, {0xBD, 2, 0, 1, 0}, {0xBE, 1, 0, 2, 0},
    {0xBF, 0, 1, 1, 0}, {0xC0, 1, 0, 0, 1}, {0xC1, 1, 0, 1, 1}, {0xC2, 0, 1, 1, 1},
    {0xC3, 1, 1, 0, 1}, {0xC4, 0, 0, 1, 1}, {0xC5, 1, 1, 1, 1}, {0xC6, 1, 1, 0, 2},
    {0xC7, 2, 2, 0, 1}, {0xC8, 2, 0, 0, 2}, {0xC9, 0, 2, 0, 2}, {0xCA, 2, 0, 2, 2},
    {0xCB, 0, 2, 2, 2}, {0xCC, 2, 2, 0, 2}, {0xCD, 0, 0, 2, 2}, {0xCE, 2, 2, 2, 2},
    {0xCF, 1, 0, 2, 2}, {0xD0, 2, 0, 1, 1}, {0xD1, 0, 1, 2, 2}, {0xD2, 0, 2, 1, 1},
    {0xD3, 2, 0, 0, 1}, {0xD4, 1, 0, 0, 2}, {0xD5, 0, 1, 0, 2}, {0xD6, 0, 2, 0, 1},
    {0xD7, 2, 2, 1, 1}, {0xD8, 1, 1, 2, 2}, {0xD9, 1, 0, 1, 0}, {0xDA, 0, 1, 0, 1},
};

// Vertical lines cross the top and bottom edge at the same columns in every
// glyph, horizontal lines the left and right edge at the same rows, so that
// any two neighbouring box glyphs join; an arm that is absent leaves its edge
// clear. Each arm must also stay connected to the centre of the cell.
TEST(BoxDrawing, EveryArmMeetsItsCellEdgeAtTheCommonLinePositions) {
    for (const FontView& font : kFonts) {
        const int verticalAt[3] = {0x00, 0x18, 0x66};
        const uint32_t horizontalAt[3] = {
            0, 1u << font.singleRow, (1u << font.doubleRows[0]) | (1u << font.doubleRows[1])};
        for (const BoxGlyph& b : kBoxes) {
            SCOPED_TRACE(std::string(font.name) + " glyph " + Hex(b.code));
            EXPECT_EQ(font.Row(b.code, 0), verticalAt[b.up]) << "top edge";
            EXPECT_EQ(font.Row(b.code, font.height - 1), verticalAt[b.down]) << "bottom edge";
            EXPECT_EQ(font.Column(b.code, 0), horizontalAt[b.left]) << "left edge";
            EXPECT_EQ(font.Column(b.code, 7), horizontalAt[b.right]) << "right edge";
        }
    }
}

// Each stroke of an arm runs unbroken from its edge inwards: along the
// vertical stroke columns from the top (bottom) edge down (up) to the nearest
// horizontal line, along the horizontal stroke rows from the side edge to the
// nearest vertical stroke. A gap would show as a break in a frame.
TEST(BoxDrawing, ArmsRunUnbrokenFromTheEdgeToTheJoint) {
    for (const FontView& font : kFonts) {
        for (const BoxGlyph& b : kBoxes) {
            SCOPED_TRACE(std::string(font.name) + " glyph " + Hex(b.code));
            const int lastRowAbove = font.doubleRows[0] - 1;
            const int firstRowBelow = font.doubleRows[1] + 1;
            const int vertical = b.up == 2 || b.down == 2 ? 0x66 : 0x18;
            for (int r = 0; r <= lastRowAbove && b.up; ++r) {
                EXPECT_EQ(font.Row(b.code, r) & vertical, vertical) << "up arm, row " << r;
            }
            for (int r = firstRowBelow; r < font.height && b.down; ++r) {
                EXPECT_EQ(font.Row(b.code, r) & vertical, vertical) << "down arm, row " << r;
            }
            const uint32_t rows = b.left == 2 || b.right == 2
                                      ? (1u << font.doubleRows[0]) | (1u << font.doubleRows[1])
                                      : 1u << font.singleRow;
            const int lastLeftColumn = b.up == 2 || b.down == 2 ? 0 : 2;
            for (int x = 0; x <= lastLeftColumn && b.left; ++x) {
                EXPECT_EQ(font.Column(b.code, x) & rows, rows) << "left arm, column " << x;
            }
            for (int x = 7 - lastLeftColumn; x < 8 && b.right; ++x) {
                EXPECT_EQ(font.Column(b.code, x) & rows, rows) << "right arm, column " << x;
            }
        }
    }
}

// Full block, the four half blocks and the three shades, by set pixels per
// row and the exact halves.
TEST(Blocks, HalvesAndShadesFillTheirShareOfTheCell) {
    for (const FontView& font : kFonts) {
        SCOPED_TRACE(font.name);
        const int half = font.height / 2;
        for (int r = 0; r < font.height; ++r) {
            EXPECT_EQ(font.Row(0xDB, r), 0xFF) << "full block row " << r;
            EXPECT_EQ(font.Row(0xDC, r), r >= half ? 0xFF : 0x00) << "lower half row " << r;
            EXPECT_EQ(font.Row(0xDD, r), 0xF0) << "left half row " << r;
            EXPECT_EQ(font.Row(0xDE, r), 0x0F) << "right half row " << r;
            EXPECT_EQ(font.Row(0xDF, r), r < half ? 0xFF : 0x00) << "upper half row " << r;
        }
        const int cell = 8 * font.height;
        EXPECT_EQ(font.SetPixels(0xB0), cell / 4) << "light shade";
        EXPECT_EQ(font.SetPixels(0xB1), cell / 2) << "medium shade";
        EXPECT_EQ(font.SetPixels(0xB2), cell * 3 / 4) << "dark shade";
        // The shades tile: the pattern of the last row continues into the
        // first row of the cell below, so no row repeats its predecessor.
        for (int code = 0xB0; code <= 0xB2; ++code) {
            for (int r = 0; r < font.height; ++r) {
                EXPECT_NE(font.Row(code, r), font.Row(code, (r + 1) % font.height))
                    << "shade " << Hex(code) << " rows " << r << " and next";
            }
        }
    }
}

// The integral halves F4h/F5h stack into one tall sign on the text screen.
TEST(TextModeFont, IntegralHalvesJoinAcrossRows) {
    EXPECT_NE(kFont16.Row(0xF4, 15), 0);
    EXPECT_EQ(kFont16.Row(0xF4, 15), kFont16.Row(0xF5, 0));
}

TEST(Glyphs, EveryPrintableAsciiGlyphIsDrawnAndTheBlanksAreBlank) {
    for (const FontView& font : kFonts) {
        for (int code = 0x21; code <= 0x7E; ++code) {
            EXPECT_FALSE(font.Blank(code)) << font.name << " glyph " << Hex(code);
        }
        for (int code : {0x00, 0x20, 0xFF}) {
            EXPECT_TRUE(font.Blank(code)) << font.name << " glyph " << Hex(code);
        }
    }
}

// Letters leave the rightmost column clear, so neighbouring letters never
// touch; in the text-mode font the bottom row stays clear too, so lines of
// text stay apart.
TEST(Glyphs, LettersKeepTheirSpacing) {
    for (const FontView& font : kFonts) {
        for (int code = 0x21; code <= 0x7E; ++code) {
            const bool letter = (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
            if (!letter) continue;
            EXPECT_EQ(font.Column(code, 7), 0u) << font.name << " " << Hex(code);
        }
    }
    for (int code = 0x21; code <= 0x7E; ++code) {
        EXPECT_EQ(kFont16.Row(code, 15), 0) << "TextModeFont " << Hex(code);
    }
}

// No two glyphs outside the blanks are identical, in either font: a copy
// would mean a character was left undrawn.
TEST(Glyphs, DrawnGlyphsAreAllDistinct) {
    for (const FontView& font : kFonts) {
        for (int a = 1; a < 256; ++a) {
            if (font.Blank(a)) continue;
            for (int b = a + 1; b < 256; ++b) {
                bool same = true;
                for (int r = 0; r < font.height && same; ++r) same = font.Row(a, r) == font.Row(b, r);
                EXPECT_FALSE(same) << font.name << " glyphs " << Hex(a) << " and " << Hex(b);
            }
        }
    }
}

}  // namespace
