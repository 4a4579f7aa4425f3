// A map file changed in place: each edit against the whole file it must
// give, written out by hand, so that a byte moved anywhere outside the
// value (a comment, a space, a line end, another rule) fails the case. The
// results are read back by the map reader, so each one is still a map
// that runs. Then the numbers' text, the version of a file's bytes, the
// file replaced in one step, and the desk's replace against an editor's
// save at each moment of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <toml++/toml.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "map/map_file.hpp"
#include "map/maps.hpp"
#include "map/toml_edit.hpp"
#include "platform/system/files.hpp"

namespace {

using map::EditError;
using map::editMapValue;

// Where two texts first differ, to make a failed case readable.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "first difference at byte " + std::to_string(i) + ": expected \"" + a.substr(i, 24) + "\", got \"" +
           b.substr(i, 24) + "\"";
}

// ---- the files ---------------------------------------------------------------

// CRLF line ends, a number at the end of its line, with another line after.
const std::string kWindowsEnd =
    "[[output]]\r\n"
    "to = \"9101\"\r\n"
    "[[output.message]]\r\n"
    "address = \"/w\"\r\n"
    "curve = 2\r\n"
    "from = \"left.trigger\"\r\n";

// Rules under headers, comments beside the values, an inline table.
const std::string kHands =
    "# hands, tuned by ear\n"
    "[[output]]\n"
    "to = \"9101\"\n"
    "\n"
    "  [[output.message]]\n"
    "  address = \"/left/x\"\n"
    "  from = \"left.position.x\"\n"
    "  scale = [-600.0, 600.0, 0.00, 1.0]   # mm to 0 .. 1\n"
    "  smooth = { min_cutoff = 1.0, beta = 0.007 }  # beta: lag\n"
    "\n"
    "  [[output.message]]\n"
    "  address = \"/left/y\"\n"
    "  from = \"left.position.y\"\n"
    "  curve = 2   # slow start\n";

// The short forms of smooth, threshold and clamp, a dead zone's table.
const std::string kForms =
    "[[output]]\n"
    "to = 9101\n"
    "[[output.message]]\n"
    "address = \"/t\"\n"
    "from = \"right.trigger\"\n"
    "smooth = true\n"
    "threshold = 200\n"
    "[[output.message]]\n"
    "address = \"/j\"\n"
    "from = \"right.joystick.x\"\n"
    "dead_zone = { center = 128, width = 8 }\n"
    "scale = [0, 255, 0, 1]\n"
    "clamp = true\n";

// CRLF line ends, a byte order mark, UTF-8 around the rule.
const std::string kWindows =
    "\xEF\xBB\xBF# Händе, «tuned»\r\n"
    "name = \"Bühne\"\r\n"
    "[[output]]\r\n"
    "to = \"9101\"\r\n"
    "[[output.message]]\r\n"
    "address = \"/left/x\"   # ünïcødé\r\n"
    "from = \"left.position.x\"\r\n"
    "smooth = { beta = 0.007 } # ß\r\n";

// A MIDI rule, found by the name the view gives it, with its scale over
// lines and comments inside.
const std::string kMidi =
    "[[midi]]\n"
    "port = \"trackosc\"\n"
    "\n"
    "  [[midi.message]]\n"
    "  cc = 1\n"
    "  from = \"left.trigger\"\n"
    "\n"
    "  [[midi.message]]\n"
    "  cc = 1\n"
    "  channel = 2\n"
    "  from = \"left.trigger\"\n"
    "  rate = 50\n"
    "  scale = [\n"
    "    0,     # at rest\n"
    "    255,   # pulled\n"
    "    0, 127,\n"
    "  ]\n";

// Rules as inline tables in an array.
const std::string kInline =
    "[[output]]\n"
    "to = \"9101\"\n"
    "message = [\n"
    "  { address = \"/a\", from = \"left.trigger\" },\n"
    "  { address = \"/b\", from = \"left.trigger\", smooth = { beta = 0.1 } },  # b\n"
    "]\n";

// smooth under a header of its own; no line end at the end of the file.
const std::string kSubtable =
    "[[output]]\n"
    "to = \"9101\"\n"
    "[[output.message]]\n"
    "address = \"/h\"\n"
    "from = \"left.position.x\"\n"
    "[output.message.smooth]\n"
    "min_cutoff = 1.0   # Hz\n"
    "[[output.message]]\n"
    "address = \"/i\"\n"
    "from = \"left.position.y\"";

// An empty table under its own header: every parameter at its default.
const std::string kEmptySubtable =
    "[[output]]\n"
    "to = \"9101\"\n"
    "[[output.message]]\n"
    "address = \"/e\"\n"
    "from = \"left.position.x\"\n"
    "  [output.message.smooth]   # defaults\n"
    "[[output.message]]\n"
    "address = \"/f\"\n"
    "from = \"left.position.y\"\n";

// smooth through dotted keys.
const std::string kDotted =
    "[[output]]\n"
    "to = \"9101\"\n"
    "[[output.message]]\n"
    "address = \"/d\"\n"
    "from = \"left.position.x\"\n"
    "smooth.min_cutoff = 1.0\n"
    "curve = 2\n";

// Rules with names of their own, as solo and mute call them.
const std::string kNamed =
    "[[output]]\n"
    "to = \"9101\"\n"
    "[[output.message]]\n"
    "name = \"wheel\"\n"
    "address = \"/w\"\n"
    "from = \"left.position.x\"\n"
    "curve = 2\n"
    "[[midi]]\n"
    "port = \"trackosc\"\n"
    "[[midi.message]]\n"
    "name = \"filter\"\n"
    "cc = 74\n"
    "from = \"left.trigger\"\n"
    "scale = [0, 255, 0, 127]\n";

struct EditCase {
    const char* name;
    const std::string* file;
    const char* rule;
    const char* key;
    std::vector<double> values;
    // The file's text with the one change: what it had there, what it has.
    std::string before, after;
};

std::string changed(const std::string& file, const std::string& before, const std::string& after) {
    if (before.empty()) return file;
    const std::size_t at = file.find(before);
    EXPECT_NE(at, std::string::npos) << "the case's text is not in its file: " << before;
    EXPECT_EQ(file.find(before, at + 1), std::string::npos) << "the case's text is not unique: " << before;
    std::string out = file;
    if (at != std::string::npos) out.replace(at, before.size(), after);
    return out;
}

TEST(TomlEdit, ChangesTheValueAndNothingElse) {
    const EditCase cases[] = {
        // Beside a comment, in an inline table.
        {"beta", &kHands, "/left/x", "smooth.beta", {0.02},
         "  smooth = { min_cutoff = 1.0, beta = 0.007 }  # beta: lag\n",
         "  smooth = { min_cutoff = 1.0, beta = 0.02 }  # beta: lag\n"},
        {"min_cutoff", &kHands, "/left/x", "smooth.min_cutoff", {0.5},
         "  smooth = { min_cutoff = 1.0, beta = 0.007 }  # beta: lag\n",
         "  smooth = { min_cutoff = 0.5, beta = 0.007 }  # beta: lag\n"},
        // A key the inline table does not have yet.
        {"d_cutoff added", &kHands, "/left/x", "smooth.d_cutoff", {2.5},
         "  smooth = { min_cutoff = 1.0, beta = 0.007 }  # beta: lag\n",
         "  smooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 2.5 }  # beta: lag\n"},
        // Only the numbers that change, each in the form it had.
        {"scale", &kHands, "/left/x", "scale", {-500, 600, 0, 1},
         "  scale = [-600.0, 600.0, 0.00, 1.0]   # mm to 0 .. 1\n",
         "  scale = [-500.0, 600.0, 0.00, 1.0]   # mm to 0 .. 1\n"},
        {"scale's ends", &kHands, "/left/x", "scale", {-450.25, 612.5, 0, 1},
         "  scale = [-600.0, 600.0, 0.00, 1.0]   # mm to 0 .. 1\n",
         "  scale = [-450.25, 612.5, 0.00, 1.0]   # mm to 0 .. 1\n"},
        {"integer stays one", &kHands, "/left/y", "curve", {3},
         "  curve = 2   # slow start\n", "  curve = 3   # slow start\n"},
        {"integer to a fraction", &kHands, "/left/y", "curve", {0.5},
         "  curve = 2   # slow start\n", "  curve = 0.5   # slow start\n"},
        {"the same value", &kHands, "/left/y", "curve", {2}, "", ""},
        // Keys the rule has not written: a line of its own, below its last
        // key, indented as that one.
        {"smooth added", &kHands, "/left/y", "smooth.beta", {0.02},
         "  curve = 2   # slow start\n", "  curve = 2   # slow start\n  smooth = { beta = 0.02 }\n"},
        {"dead zone added", &kHands, "/left/x", "dead_zone", {8},
         "  smooth = { min_cutoff = 1.0, beta = 0.007 }  # beta: lag\n\n",
         "  smooth = { min_cutoff = 1.0, beta = 0.007 }  # beta: lag\n  dead_zone = 8.0\n\n"},
        {"threshold's on added", &kHands, "/left/y", "threshold.on", {0.6},
         "  curve = 2   # slow start\n", "  curve = 2   # slow start\n  threshold = { on = 0.6, off = 0.6 }\n"},
        // Short forms that cannot hold the change become tables.
        {"smooth = true", &kForms, "/t", "smooth.beta", {0.5}, "smooth = true\n", "smooth = { beta = 0.5 }\n"},
        {"threshold's off", &kForms, "/t", "threshold.off", {120.5},
         "threshold = 200\n", "threshold = { on = 200, off = 120.5 }\n"},
        {"threshold", &kForms, "/t", "threshold", {150}, "threshold = 200\n", "threshold = 150\n"},
        {"dead zone's width", &kForms, "/j", "dead_zone", {10},
         "dead_zone = { center = 128, width = 8 }\n", "dead_zone = { center = 128, width = 10 }\n"},
        {"dead zone's centre", &kForms, "/j", "dead_zone.center", {127.5},
         "dead_zone = { center = 128, width = 8 }\n", "dead_zone = { center = 127.5, width = 8 }\n"},
        {"clamp = true", &kForms, "/j", "clamp", {0.1, 0.9}, "clamp = true\n", "clamp = [0.1, 0.9]\n"},
        // CRLF and UTF-8: positions are counted in code points after the
        // byte order mark, the new line ends as the others do.
        {"crlf", &kWindows, "/left/x", "smooth.beta", {0.02},
         "smooth = { beta = 0.007 } # \xC3\x9F\r\n", "smooth = { beta = 0.02 } # \xC3\x9F\r\n"},
        {"crlf, a number at the end of its line", &kWindowsEnd, "/w", "curve", {3}, "curve = 2\r\n", "curve = 3\r\n"},
        {"crlf added", &kWindows, "/left/x", "curve", {2},
         "smooth = { beta = 0.007 } # \xC3\x9F\r\n", "smooth = { beta = 0.007 } # \xC3\x9F\r\ncurve = 2.0\r\n"},
        // A multi-line array: the numbers in place, the comments kept;
        // a key added below the array's last line.
        {"multi-line scale", &kMidi, "cc = 1 on channel 2", "scale", {12, 250, 0, 127},
         "    0,     # at rest\n    255,   # pulled\n", "    12,     # at rest\n    250,   # pulled\n"},
        {"midi rule by name, added", &kMidi, "cc = 1 on channel 1", "curve", {0.5},
         "  from = \"left.trigger\"\n\n", "  from = \"left.trigger\"\n  curve = 0.5\n\n"},
        {"below the array", &kMidi, "cc = 1 on channel 2", "smooth.beta", {0.02},
         "  ]\n", "  ]\n  smooth = { beta = 0.02 }\n"},
        // A rule found by its name, OSC or MIDI; the MIDI one by its words too.
        {"osc rule by its name", &kNamed, "wheel", "curve", {3}, "curve = 2\n", "curve = 3\n"},
        {"midi rule by its name", &kNamed, "filter", "scale", {10, 240, 0, 127}, "[0, 255,", "[10, 240,"},
        {"named midi rule by its words", &kNamed, "cc = 74 on channel 1", "scale", {10, 255, 0, 127}, "[0, 255,",
         "[10, 255,"},
        // Inline rules.
        {"inline rule, added", &kInline, "/a", "curve", {2},
         "{ address = \"/a\", from = \"left.trigger\" },", "{ address = \"/a\", from = \"left.trigger\", curve = 2.0 },"},
        {"inline rule, inline smooth", &kInline, "/b", "smooth.min_cutoff", {0.5},
         "smooth = { beta = 0.1 } },", "smooth = { beta = 0.1, min_cutoff = 0.5 } },"},
        {"inline rule, value", &kInline, "/b", "smooth.beta", {0.25},
         "smooth = { beta = 0.1 } },", "smooth = { beta = 0.25 } },"},
        // A table under its own header, and a rule's key added before it.
        {"subtable", &kSubtable, "/h", "smooth.beta", {0.02},
         "min_cutoff = 1.0   # Hz\n", "min_cutoff = 1.0   # Hz\nbeta = 0.02\n"},
        {"before the subtable", &kSubtable, "/h", "curve", {2},
         "from = \"left.position.x\"\n", "from = \"left.position.x\"\ncurve = 2.0\n"},
        {"at the end of the file", &kSubtable, "/i", "curve", {2},
         "from = \"left.position.y\"", "from = \"left.position.y\"\ncurve = 2.0"},
        {"empty subtable", &kEmptySubtable, "/e", "smooth.beta", {0.02},
         "  [output.message.smooth]   # defaults\n", "  [output.message.smooth]   # defaults\n  beta = 0.02\n"},
        // Dotted keys: the new one beside its own.
        {"dotted", &kDotted, "/d", "smooth.beta", {0.02},
         "smooth.min_cutoff = 1.0\n", "smooth.min_cutoff = 1.0\nsmooth.beta = 0.02\n"},
        {"dotted value", &kDotted, "/d", "smooth.min_cutoff", {0.75},
         "smooth.min_cutoff = 1.0\n", "smooth.min_cutoff = 0.75\n"},
    };
    for (const EditCase& c : cases) {
        const std::string expected = changed(*c.file, c.before, c.after);
        const map::EditResult r = editMapValue(*c.file, c.rule, c.key, c.values);
        ASSERT_EQ(r.error, EditError::none) << c.name << ": " << r.message;
        EXPECT_EQ(r.text, expected) << c.name << ": " << firstDifference(expected, r.text);
        std::string error;
        EXPECT_NE(map::readMap(r.text, "edited.toml", error), nullptr) << c.name << ": " << error;
    }
}

// The column of a value is counted in code points: a two-, three- and
// four-byte character before it on its line moves it by more bytes than
// columns. (Not a map: a map's keys on that line are ASCII.)
TEST(TomlEdit, CountsColumnsInCodePoints) {
    const std::string sameLine =
        "output = [{ n = \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9\", message = [{ address = \"/v\", curve = 2 }] }]\n";
    const map::EditResult s = editMapValue(sameLine, "/v", "curve", {3});
    ASSERT_EQ(s.error, EditError::none) << s.message;
    EXPECT_EQ(s.text, changed(sameLine, "curve = 2 }", "curve = 3 }"));
    // The first line, behind a byte order mark the parser does not count.
    const std::string marked = "\xEF\xBB\xBF" + sameLine;
    const map::EditResult m = editMapValue(marked, "/v", "curve", {3});
    ASSERT_EQ(m.error, EditError::none) << m.message;
    EXPECT_EQ(m.text, changed(marked, "curve = 2 }", "curve = 3 }"));
}

TEST(TomlEdit, RefusesWhatItCannotChange) {
    const std::string twice = kHands + "\n[[output]]\nto = \"9102\"\n[[output.message]]\naddress = \"/left/x\"\n"
                                       "from = \"left.position.z\"\n";
    const std::string broken = kDotted + "curve = [\n";
    const std::string namedTwice = kNamed + "[[midi.message]]\nname = \"wheel\"\ncc = 1\nfrom = \"left.trigger\"\n";
    const std::string badScale = "[[output]]\n[[output.message]]\naddress = \"/s\"\nscale = \"wide\"\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        const std::string* file;
        const char* rule;
        const char* key;
        std::vector<double> values;
        EditError error;
    } cases[] = {
        {"unknown rule", &kHands, "/right/x", "smooth.beta", {0.02}, EditError::unknownRule},
        {"an address is not a MIDI name", &kMidi, "/left/x", "scale", {0, 1, 0, 1}, EditError::unknownRule},
        {"a name of another channel", &kMidi, "cc = 1 on channel 3", "curve", {2}, EditError::unknownRule},
        {"two rules of that address", &twice, "/left/x", "curve", {2}, EditError::ambiguousRule},
        {"a name two rules answer to", &namedTwice, "wheel", "curve", {2}, EditError::ambiguousRule},
        {"misspelt part", &kHands, "/left/x", "smooth.bta", {0.02}, EditError::unknownKey},
        {"not a step", &kHands, "/left/x", "from", {1}, EditError::unknownKey},
        {"smooth alone", &kHands, "/left/x", "smooth", {1}, EditError::unknownKey},
        {"too deep", &kHands, "/left/x", "smooth.beta.x", {1}, EditError::unknownKey},
        {"not finite", &kHands, "/left/x", "smooth.beta", {nan}, EditError::badValue},
        {"infinite", &kHands, "/left/x", "scale", {0, 1, 0, std::numeric_limits<double>::infinity()},
         EditError::badValue},
        {"three for a scale", &kHands, "/left/x", "scale", {0, 1, 0}, EditError::badValue},
        {"two for a number", &kHands, "/left/x", "smooth.beta", {0.1, 0.2}, EditError::badValue},
        {"none", &kHands, "/left/x", "curve", {}, EditError::badValue},
        {"not TOML", &broken, "/d", "curve", {2}, EditError::unreadable},
        {"scale not numbers", &badScale, "/s", "scale", {0, 1, 0, 1}, EditError::unreadable},
    };
    for (const auto& c : cases) {
        const map::EditResult r = editMapValue(*c.file, c.rule, c.key, c.values);
        EXPECT_EQ(r.error, c.error) << c.name << ": " << r.message;
        EXPECT_FALSE(r.message.empty()) << c.name;
        EXPECT_TRUE(r.text.empty()) << c.name;
    }
}

// What the view shows beside a slider: the numbers as written, so a
// 0.0070 is not shown as 0.007, and nothing where the default holds.
TEST(TomlEdit, ReadsTheNumbersAsWritten) {
    const std::string file =
        "[[output]]\n"
        "to = \"9101\"\n"
        "[[output.message]]\n"
        "address = \"/a\"\n"
        "from = \"left.position.x\"\n"
        "scale = [ -600.0, 6_00, # wide\n"
        "  0.00, 1e0 ]\n"
        "smooth = { beta = 0.0070 }\n"
        "threshold = { on = 0.6, off = 0.4 }\n"
        "dead_zone = 8\n"
        "[[output.message]]\n"
        "address = \"/b\"\n"
        "from = \"left.position.x\"\n"
        "smooth = true\n"
        "threshold = +0.5\n";
    using Texts = std::vector<std::string>;
    const struct {
        const char* rule;
        const char* key;
        Texts numbers;
    } cases[] = {
        {"/a", "scale", {"-600.0", "6_00", "0.00", "1e0"}},
        {"/a", "smooth.beta", {"0.0070"}},
        {"/a", "smooth.min_cutoff", {}},
        {"/a", "threshold.off", {"0.4"}},
        {"/a", "threshold", {}},
        {"/a", "dead_zone", {"8"}},
        {"/a", "dead_zone.center", {}},
        {"/a", "curve", {}},
        {"/b", "smooth.beta", {}},
        {"/b", "threshold", {"+0.5"}},
        {"/b", "threshold.on", {"+0.5"}},
    };
    for (const auto& c : cases) {
        const map::WrittenNumbers w = map::writtenNumbers(file, c.rule, c.key);
        EXPECT_EQ(w.error, EditError::none) << c.rule << " " << c.key << ": " << w.message;
        EXPECT_EQ(w.numbers, c.numbers) << c.rule << " " << c.key;
    }
    EXPECT_EQ(map::writtenNumbers(file, "/c", "curve").error, EditError::unknownRule);
    EXPECT_EQ(map::writtenNumbers(file, "/a", "smooth.bta").error, EditError::unknownKey);
}

// ---- numbers, versions, the file replaced ------------------------------------

TEST(MapNumber, ShortestTextThatReadsBackTheSame) {
    const struct {
        double x;
        bool integer;
        const char* text;
    } cases[] = {
        {0.02, false, "0.02"},   {0.007, false, "0.007"}, {0.1 + 0.2, false, "0.30000000000000004"},
        {1.0, false, "1.0"},     {1.0, true, "1"},        {-600, false, "-600.0"},
        {-600, true, "-600"},    {0.5, true, "0.5"},      {1e-7, false, "1e-07"},
        {1e300, true, "1e+300"}, {-0.0, false, "-0.0"},
        // Too large for a TOML integer: a float even where an integer was.
        {12345678901234567890.0, true, "12345678901234567168.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(map::mapNumber(c.x, c.integer), c.text) << c.x;
    // Any double, read back by toml++ as the map reader will, is the same.
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 20000; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        double x;
        std::memcpy(&x, &seed, sizeof x);
        if (!std::isfinite(x)) continue;
        const std::string text = map::mapNumber(x, (seed & 1) != 0);
        const toml::table t = toml::parse("x = " + text);
        ASSERT_TRUE(t.get("x") != nullptr && t.get("x")->is_number()) << text;
        const double back = *t.get("x")->value<double>();
        ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << text;
    }
}

TEST(TypedNumber, LearntEndsAsAPersonTypesThem) {
    // Each end as the stream's float32 gives it (widened, as the steps
    // see it), the learnt extent, and the bytes the file gets.
    const struct {
        float end;
        double span;
        const char* written;
    } cases[] = {
        {-399.99994f, 800, "-400.0"},       // the sweep's float32 near -400
        {-100.00005f, 200, "-100.0"},
        {412.25f, 733.75, "412.25"},        // what is exact stays
        {-321.5f, 733.75, "-321.5"},
        {0.30000001f, 0.6, "0.3"},          // to 0.00001, below a ten-thousandth of 0.6
        {0.123456789f, 1, "0.1235"},
        {1.0000001f, 2e-6, "1.0"},          // float32's seven digits at most
        {12345.678f, 5e5, "12350.0"},        // a coarse step over a wide extent
        {0.0f, 10, "0.0"},
        {-0.00012346f, 0.001, "-0.0001235"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map::mapNumber(map::typedNumber(static_cast<double>(c.end), c.span), false), c.written)
            << c.end << " over " << c.span;
    // Nothing to round by: as it was.
    EXPECT_EQ(map::typedNumber(-399.99993896484375, 0), -399.99993896484375);
    EXPECT_EQ(map::typedNumber(2.5, std::numeric_limits<double>::infinity()), 2.5);
}

TEST(ContentVersion, IsFnv1aOfTheBytes) {
    // The published FNV-1a 64-bit test values.
    EXPECT_EQ(map::contentVersion(""), "cbf29ce484222325");
    EXPECT_EQ(map::contentVersion("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(map::contentVersion("foobar"), "85944171f73967e8");
    // A line end is a byte like another.
    EXPECT_NE(map::contentVersion("beta = 0.02\n"), map::contentVersion("beta = 0.02\r\n"));
}

namespace fs = std::filesystem;

std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FileReplaced, NewContentInOneStepAndNothingLeftBeside) {
    const fs::path folder = fs::path(testing::TempDir()) / fs::u8path("replace-\xC3\xA9");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / "hands.toml";
    { std::ofstream(file, std::ios::binary) << "beta = 0.007\n"; }
#ifndef _WIN32
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    std::string error;
    const std::string content = "beta = 0.02\r\n# \xC3\x9F\n";
    ASSERT_TRUE(platform::replaceFile(file.u8string(), content, error)) << error;
    EXPECT_EQ(contentOf(file), content);
    std::vector<fs::path> left;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"hands.toml"});
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Through a link: the file it names changes, the link stays one.
    const fs::path link = folder / "link.toml";
    fs::create_symlink("hands.toml", link);
    ASSERT_TRUE(platform::replaceFile(link.u8string(), "beta = 0.5\n", error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contentOf(file), "beta = 0.5\n");
    // Root writing someone else's file leaves it theirs.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
        ASSERT_TRUE(platform::replaceFile(file.u8string(), "beta = 0.25\n", error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
#endif
    // A file that is not there yet is made; a folder that is not there is
    // an error that says so.
    ASSERT_TRUE(platform::replaceFile((folder / "new.toml").u8string(), "", error)) << error;
    EXPECT_EQ(contentOf(folder / "new.toml"), "");
    error.clear();
    EXPECT_FALSE(platform::replaceFile((folder / "none" / "x.toml").u8string(), "x", error));
    EXPECT_FALSE(error.empty());
    fs::remove_all(folder);
}

// Saved the way editors do: a new file renamed over the old one.
void saveAsEditors(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, path);
}

// An editor's save at each moment of the desk's replace: before its last
// look, between that look and the exchange (the race the exchange undoes),
// a file deleted there; and none. The editor's bytes are what stays, and
// nothing of the desk's is left beside the file.
TEST(ReplaceUnlessChanged, AnEditorsSaveIsNeverLost) {
    using Outcome = map::Replaced::Outcome;
    enum class Between { nothing, save, remove };
    const std::string read = "beta = 0.007\n", desk = "beta = 0.02\n", editor = "beta = 0.007  # tuned by hand\n";
    const struct {
        const char* what;
        bool savedBefore;  // an editor's save before the call
        Between between;  // the last look and the exchange
        Outcome outcome;
        const char* after;  // the file's bytes; null: no file
    } cases[] = {
        {"no editor", false, Between::nothing, Outcome::written, "beta = 0.02\n"},
        {"saved before the last look", true, Between::nothing, Outcome::changed, "beta = 0.007  # tuned by hand\n"},
        {"saved between the last look and the exchange", false, Between::save, Outcome::undone,
         "beta = 0.007  # tuned by hand\n"},
        {"deleted between the last look and the exchange", false, Between::remove, Outcome::missing, nullptr},
    };
    for (const auto& c : cases) {
        const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
            ("trackosc_replace_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(folder);
        const std::string path = (folder / "hands.toml").string();
        saveAsEditors(path, read);
        if (c.savedBefore) saveAsEditors(path, editor);
        const map::Replaced r = map::replaceUnlessChanged(path, read, desk, [&] {
            if (c.between == Between::save) saveAsEditors(path, editor);
            if (c.between == Between::remove) std::filesystem::remove(path);
        });
        EXPECT_EQ(r.outcome, c.outcome) << c.what << ": " << r.error;
        if (c.after != nullptr) {
            EXPECT_EQ(contentOf(path), c.after) << c.what;
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
        }
        if (c.outcome == Outcome::changed || c.outcome == Outcome::undone) {
            EXPECT_EQ(r.onDisk, editor) << c.what;
        }
        std::vector<std::string> beside;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename() != "hands.toml") beside.push_back(e.path().filename().string());
        EXPECT_TRUE(beside.empty()) << c.what << ": " << (beside.empty() ? "" : beside.front());
        std::filesystem::remove_all(folder);
    }
}

}  // namespace
