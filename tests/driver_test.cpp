// The command-line driver, through the real program: which refusal a command
// line gets (the order of the tests decides it), the usage text after the
// shape refusals only, and that a refusal touches nothing on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quarvel_test {
namespace {

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

const std::string kArgumentCount = std::string("\nError: invalid number of arguments\n\n") + kUsage;
const std::string kGraphType = std::string("\nError: invalid graph type\n\n") + kUsage;

std::string BadHeight(const std::string& text) {
  return "\nError: invalid height (\"" + text + "\"), valid range is 2-65535\n\n" + kUsage;
}
std::string OutputExists(const std::string& path) { return "\nError: output file " + path + " already exists\n\n"; }
std::string InputMissing(const std::string& path) { return "\nError: input file " + path + " doesn't exist\n\n"; }
std::string SecondMissing(const std::string& path) {
  return "\nError: second input file " + path + " doesn't exist\n\n";
}

// A value file of 40 equal values: a run that gets past the driver reads it,
// reports it and stops at the equal-extremes check, before anything is written.
const std::string kPastTheDriver =
    "\nNumber of values: 40\nHigh: 7.000000\nLow: 7.000000\n"
    "\nError: highest value equal to lowest value\n\n";

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    values_ = dir_.Write("values.txt", Repeat("7\n", 40));
    existing_ = dir_.Write("exists.tga", "x");
    image_ = dir_.Write("image.tga", "x");
    drawable_ = dir_.Write("drawable.txt", "1\n5\n2\n");
    stored_ = dir_ / "stored.tga";
    quarvel_test::Run({"/E", stored_, "100", drawable_});
    folder_ = dir_ / "folder";
    ::mkdir(folder_.c_str(), 0755);
  }

  TempDir dir_;
  std::string values_, existing_, image_, folder_, drawable_, stored_;
  std::string out_ = dir_ / "out.tga";
  std::string text_ = dir_ / "out.txt";
  std::string missing_ = dir_ / "missing.txt";
  std::string missing2_ = dir_ / "missing2.txt";
};

TEST_F(DriverTest, EachCommandLineGetsItsOneMessageAndCreatesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Argument count: every count below 4 ends here, whatever position 1 holds.
      {{}, kArgumentCount},
      {{"/X", image_}, kArgumentCount},
      {{"/Q", out_}, kArgumentCount},
      {{"/C", out_, "100"}, kArgumentCount},
      // Each switch counts its own: one input too few or too many, with inputs
      // that would draw a graph.
      {{"/C", out_, "100", drawable_, drawable_, drawable_}, kArgumentCount},
      {{"/C", out_, "100", values_, values_, "extra"}, kArgumentCount},
      {{"/D", out_, "100"}, kArgumentCount},
      {{"/D", out_, "100", drawable_, drawable_, drawable_}, kArgumentCount},
      {{"/E", out_, "100"}, kArgumentCount},
      {{"/E", out_, "100", drawable_, drawable_, drawable_}, kArgumentCount},
      {{"/e", out_, "100", values_, values_, "extra"}, kArgumentCount},
      {{"/X", image_, text_, "extra"}, kArgumentCount},
      {{"/X", stored_, text_, drawable_}, kArgumentCount},
      {{"-x", image_, text_, "extra", "more"}, kArgumentCount},
      // Help and version are asked for by exactly one argument of one
      // spelling each; anything near them is read as before.
      {{"--help", "extra"}, kArgumentCount},
      {{"-h", out_}, kArgumentCount},
      {{"--version", "extra"}, kArgumentCount},
      {{"-H"}, kArgumentCount},
      {{"--HELP"}, kArgumentCount},
      {{"/h"}, kArgumentCount},
      {{"-?"}, kArgumentCount},
      {{"/? "}, kArgumentCount},
      {{"--help="}, kArgumentCount},
      {{"help"}, kArgumentCount},
      {{"-v"}, kArgumentCount},
      {{"-V"}, kArgumentCount},
      {{"--Version"}, kArgumentCount},
      {{"--version="}, kArgumentCount},
      {{"/X"}, kArgumentCount},
      // Graph type: anything but a two-character switch with a known letter.
      {{"/Q", out_, "100", values_}, kGraphType},
      {{"E", out_, "100", values_}, kGraphType},
      {{"/CC", out_, "100", values_}, kGraphType},
      {{"//", out_, "100", values_}, kGraphType},
      {{"+C", out_, "100", values_}, kGraphType},
      // Only '/' and '-' lead a switch: none of the characters around them in
      // ASCII, nor any letter, digit or other slash, with a known letter after
      // it (and inputs a wrongly accepted switch would draw or read).
      {{"xC", out_, "100", drawable_}, kGraphType},
      {{"0C", out_, "100", drawable_}, kGraphType},
      {{".D", out_, "100", drawable_}, kGraphType},
      {{",E", out_, "100", drawable_}, kGraphType},
      {{"\\C", out_, "100", drawable_}, kGraphType},
      {{" C", out_, "100", drawable_}, kGraphType},
      {{"_X", stored_, text_}, kGraphType},
      {{"0x", stored_, text_}, kGraphType},
      {{"/Q", out_, "100"}, kGraphType},
      {{"", out_, "100", values_, values_}, kGraphType},
      {{"--help", out_, "100", values_}, kGraphType},
      {{"/?", out_, "100", values_}, kGraphType},
      {{"--version", out_, "100", values_, values_}, kGraphType},
      // The output is tested before the height, and the height before the inputs.
      {{"/C", existing_, "abc", values_}, OutputExists(existing_)},
      {{"/C", existing_, "100", missing_}, OutputExists(existing_)},
      {{"/D", folder_, "100", values_}, OutputExists(folder_)},
      {{"/C", out_, "0", missing_}, BadHeight("0")},
      {{"/C", out_, "1", values_}, BadHeight("1")},
      {{"/C", out_, "0", values_}, BadHeight("0")},
      {{"/C", out_, "-5", values_}, BadHeight("-5")},
      {{"/C", out_, "65536", values_}, BadHeight("65536")},
      {{"/C", out_, "abc", values_}, BadHeight("abc")},
      {{"/C", out_, "", values_}, BadHeight("")},
      {{"/C", out_, "99999999999999999999", values_}, BadHeight("99999999999999999999")},
      // Wrapped to 32 bits these would read as 2.
      {{"/C", out_, "4294967298", values_}, BadHeight("4294967298")},
      {{"/C", out_, "-4294967294", values_}, BadHeight("-4294967294")},
      // The first input before the second.
      {{"/C", out_, "100", missing_, missing2_}, InputMissing(missing_)},
      {{"/E", out_, "100", values_, missing2_}, SecondMissing(missing2_)},
      {{"/D", out_, "100", missing_}, InputMissing(missing_)},
      // Extract: the image before the output.
      {{"/X", missing_, existing_}, InputMissing(missing_)},
      {{"/X", image_, existing_}, OutputExists(existing_)},
      {{"/X", image_, folder_}, OutputExists(folder_)},
      // Heights that are accepted: the run goes on to the value files.
      {{"/C", out_, "2", values_}, kPastTheDriver},
      {{"/C", out_, "65535", values_}, kPastTheDriver},
      {{"/C", out_, "100px", values_}, kPastTheDriver},
      {{"/C", out_, " 42", values_}, kPastTheDriver},
      {{"/C", out_, "\t+42", values_}, kPastTheDriver},
      {{"/C", out_, "100", values_, values_}, kPastTheDriver},
  };
  const std::set<std::string> before = Entries(dir_.path());
  for (const Case& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += " [" + arg + "]";
    SCOPED_TRACE("args:" + line);
    const RunResult r = quarvel_test::Run(c.args);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(before, Entries(dir_.path()));
    // What a wrongly accepted line made must not fail the lines after it.
    for (const std::string& name : Entries(dir_.path())) {
      if (before.count(name) == 0) ::unlink((dir_ / name).c_str());
    }
  }
}

// The one-argument requests: the text on standard output, status 0, and
// nothing created where the program runs.
TEST_F(DriverTest, HelpAndVersionRequests) {
  struct Case {
    std::string arg;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"--help", kUsage},
      {"-h", kUsage},
      {"/?", kUsage},
      {"--version", std::string("quarvel ") + kVersion + "\n"},
  };
  const std::set<std::string> before = Entries(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    RunOptions options;
    options.cwd = dir_.path();
    const RunResult r = quarvel_test::Run({c.arg}, options);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(before, Entries(dir_.path()));
  }
}

// Either lead character goes with either case: all four spellings of a letter
// make the same image, and the three create letters make three different ones.
TEST_F(DriverTest, EverySpellingOfASwitchIsTheSameSwitch) {
  const std::string values = dir_.Write("three.txt", "1\n40\n2\n");
  std::vector<std::vector<std::uint8_t>> byLetter;
  for (const char letter : {'c', 'd', 'e'}) {
    std::vector<std::uint8_t> first;
    for (const char lead : {'/', '-'}) {
      for (const char shown : {letter, static_cast<char>(letter - 'a' + 'A')}) {
        const std::string sw{lead, shown};
        SCOPED_TRACE(sw);
        const std::string image = dir_ / ("img" + std::to_string(lead == '/') + sw.substr(1) + ".tga");
        const RunResult r = quarvel_test::Run({sw, image, "100", values});
        ASSERT_EQ(0, r.status) << r.out;
        EXPECT_EQ("", r.err);
        const std::vector<std::uint8_t> bytes = ReadBytes(image);
        ASSERT_FALSE(bytes.empty());
        if (first.empty()) {
          first = bytes;
        } else {
          EXPECT_EQ(first, bytes);
        }
      }
    }
    byLetter.push_back(first);
  }
  EXPECT_NE(byLetter[0], byLetter[1]);  // lines and points
  EXPECT_NE(byLetter[0], byLetter[2]);  // values stored or not
  EXPECT_NE(byLetter[1], byLetter[2]);

  // The image made with /e carries the values; every spelling of x reads them.
  const std::string stored = dir_ / "img0e.tga";
  for (const std::string sw : {"/x", "/X", "-x", "-X"}) {
    SCOPED_TRACE(sw);
    const std::string text = dir_ / ("values" + sw.substr(1) + std::to_string(sw[0] == '/') + ".txt");
    const RunResult r = quarvel_test::Run({sw, stored, text});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("", r.err);
    EXPECT_EQ("1.000000\n40.000000\n2.000000\n", ReadFile(text));
  }
}

}  // namespace
}  // namespace quarvel_test
