// Reading the value files of a create run, through the real program: what
// counts as a value, the limits on the count, the capacity rule, the second
// file, the extremes and the refusal of values the scaling cannot take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quarvel_test {
namespace {

std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// n distinct values, so that a run that gets past the reading draws something.
std::string Ramp(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += std::to_string(i % 1000) + "\n";
  return text;
}

std::string Report(int n, double high, double low) {
  std::vector<char> text(1024);
  std::snprintf(text.data(), text.size(), "\nNumber of values: %d\nHigh: %lf\nLow: %lf\n", n, high, low);
  return text.data();
}

const std::string kTooMany = "\nError: maximum number of x-axis values is 65535\n\n";
const std::string kInsufficient = "\nError: insufficient height to store values\n\n";
const std::string kEqual = "\nError: highest value equal to lowest value\n\n";
const std::string kRangeTooLarge = "\nError: range of values too large\n\n";
std::string TooFew(const std::string& path) { return "\nError: less than 2 values found in file " + path + "\n\n"; }
std::string Invalid(const std::string& path) { return "\nError: invalid value in file " + path + "\n\n"; }
std::string CannotOpen(const std::string& path) { return "\nError: cannot open input file " + path + "\n\n"; }
std::string Utf16(const std::string& path) {
  return "\nError: input file " + path + " is UTF-16 text, save it as plain text or UTF-8\n\n";
}
std::string SecondUtf16(const std::string& path) {
  return "\nError: second input file " + path + " is UTF-16 text, save it as plain text or UTF-8\n\n";
}
std::string NotExactly(int n, const std::string& path) {
  return "\nError: not exactly " + std::to_string(n) + " values found in file " + path + "\n\n";
}

std::string Printable(const std::string& text) {
  std::string shown;
  char hex[8];
  for (const unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7F) {
      shown += static_cast<char>(ch);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", ch);
      shown += hex;
    }
  }
  return shown.size() > 80 ? shown.substr(0, 80) + "..." : shown;
}

class ValueInputTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string out_ = dir_ / "out.tga";
};

// Files that are read in full: the count and the extremes that are reported.
// The runs go on to write their (small) image.
TEST_F(ValueInputTest, WhatIsReadAsValues) {
  struct Case {
    const char* name;
    std::string text;
    int n;
    double high, low;
  };
  const std::vector<Case> cases = {
      {"one per line", "1\n2\n3\n", 3, 3, 1},
      {"CRLF line ends", "1\r\n-2\r\n3\r\n", 3, 3, -2},
      {"several on a line, no final line end", "1 2\t3\n4", 4, 4, 1},
      {"blank lines and leading blanks", "\n\n  5\n\n   -1\n\n", 2, 5, -1},
      {"Ctrl-Z as the last byte, after a line end", "1\n2\n\x1A", 2, 2, 1},
      {"Ctrl-Z as the last byte, right after a number", "1\n2\x1A", 2, 2, 1},
      {"exponent forms", "1.5e3\n-2.5E-1\n", 2, 1500, -0.25},
      {"printed as %lf, not rounded to a shorter form", "1234567.891\n-0.00000025\n", 2, 1234567.891, -0.00000025},
      // What glibc's "%lf" takes of texts that only start like numbers.
      {"a word that starts like infinity is consumed as one 0", "1\ninfinitx\n3\n", 3, 3, 0},
      {"a word that starts like nan is consumed as one 0", "1\nnab\n2\n", 3, 2, 0},
      {"dangling exponent, hex point, hex", "1e+\n-0x.\n0x1p4\n", 3, 16, -0.0},
      // A UTF-8 byte-order mark at the very start, as Windows editors save.
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" "1\n2\n3\n", 3, 3, 1},
      {"UTF-8 mark, CRLF and a Ctrl-Z last", "\xEF\xBB\xBF-1\r\n2\r\n\x1A", 2, 2, -1},
      {"UTF-8 mark right before a hex number", "\xEF\xBB\xBF" "0x10 1", 2, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string values = dir_.Write("values.txt", c.text);
    const RunResult r = quarvel_test::Run({"/C", out_, "64", values});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(Report(c.n, c.high, c.low), r.out.substr(0, Report(c.n, c.high, c.low).size()));
    EXPECT_EQ("", r.err);
    std::remove(out_.c_str());
  }
}

// Files that end the run while they are read, or just after.
TEST_F(ValueInputTest, FilesThatAreRefused) {
  const std::string path = dir_ / "values.txt";
  struct Case {
    const char* name;
    std::string text;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", TooFew(path)},
      {"white space only", " \n\t\r\n\n", TooFew(path)},
      {"one value", "42\n", TooFew(path)},
      {"a lone Ctrl-Z", "\x1A", TooFew(path)},
      // Text that is not a number is never consumed: it counts as values until
      // the count passes the maximum.
      {"a word on the second line", "1\nabc\n3\n", kTooMany},
      {"digits followed by letters", "12abc\n", kTooMany},
      {"Ctrl-Z inside the file", "1\n\x1A\n2\n", kTooMany},
      {"Ctrl-Z followed by a line end", "1\n2\n\x1A\n", kTooMany},
      {"two Ctrl-Z at the end: only the last is a mark", "1\n2\n\x1A\x1A", kTooMany},
      // Only one UTF-8 mark, and only at the very start, is taken off.
      {"UTF-8 mark alone", "\xEF\xBB\xBF", TooFew(path)},
      {"UTF-8 mark and a Ctrl-Z", "\xEF\xBB\xBF\x1A", TooFew(path)},
      {"UTF-8 mark and one value", "\xEF\xBB\xBF" "42\n", TooFew(path)},
      {"UTF-8 mark after a value", "1\n\xEF\xBB\xBF" "2\n", kTooMany},
      {"two UTF-8 marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "1\n2\n", kTooMany},
      {"part of a UTF-8 mark", "\xEF\xBB" "1\n2\n", kTooMany},
      {"part of a UTF-8 mark, nothing after it", "\xEF\xBB", kTooMany},
      {"blank before the UTF-8 mark", " \xEF\xBB\xBF" "1\n2\n", kTooMany},
      // UTF-16 text is refused before anything is read, whatever follows.
      {"UTF-16 little-endian", std::string("\xFF\xFE" "1\0\n\0" "2\0\n\0", 10), Utf16(path)},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0" "1\0\n\0" "2\0\n", 10), Utf16(path)},
      {"UTF-16 mark alone", "\xFF\xFE", Utf16(path)},
      {"UTF-16 mark before values that would be refused", "\xFE\xFF" "inf\n", Utf16(path)},
      {"UTF-16 mark after the UTF-8 one", "\xEF\xBB\xBF\xFF\xFE" "1\n", kTooMany},
      {"UTF-16 mark after a value", "1\n\xFF\xFE" "2\n", kTooMany},
      {"half a UTF-16 mark", "\xFF" "1\n2\n", kTooMany},
      // Values the scaling cannot take, refused where they stand.
      {"inf", "1\ninf\n2\n", Invalid(path)},
      {"-inf", "-inf\n1\n2\n", Invalid(path)},
      {"nan", "1\n2\nnan\n", Invalid(path)},
      {"NAN", "1\nNAN\n", Invalid(path)},
      {"-nan", "1\n-nan\n", Invalid(path)},
      {"nan with a payload in parentheses", "1\nnan(12)\n", Invalid(path)},
      {"infinity after a sign", "+INFINITY\n1\n", Invalid(path)},
      {"infinity", "infinity\n1\n", Invalid(path)},
      {"overflow to infinity", "1\n1e999\n", Invalid(path)},
      {"negative overflow", "-1e999\n1\n", Invalid(path)},
      {"alone: refused before the count is judged", "inf\n", Invalid(path)},
      {"before a word is counted past the maximum", "1\nnan\nabc\n", Invalid(path)},
      // After the report: equal extremes, or extremes whose span is no double.
      {"all equal", "3\n3\n3\n", Report(3, 3, 3) + kEqual},
      {"span too large", "-1.7e308\n1.7e308\n", Report(2, 1.7e308, -1.7e308) + kRangeTooLarge},
      {"largest finite span passes the reading", "0\n1.7e308\n-1.7e308\n", Report(3, 1.7e308, -1.7e308) + kRangeTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + Printable(c.text));
    WriteFile(path, c.text);
    const RunResult r = quarvel_test::Run({"/C", out_, "100", path});
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(dir_.Exists("out.tga"));
  }
}

// A Ctrl-Z is held back only while it might be the last byte; where the file
// is read in chunks it must still be judged by what follows it.
TEST_F(ValueInputTest, CtrlZAroundReadChunkBoundaries) {
  const std::string path = dir_ / "values.txt";
  for (const std::size_t at : {4095u, 4096u, 8191u, 8192u, 16383u, 16384u, 65535u, 65536u}) {
    SCOPED_TRACE("Ctrl-Z at offset " + std::to_string(at));
    // "5\n" pairs up to the Ctrl-Z; an odd offset leaves a blank line before it.
    std::string text = Repeat("5\n", static_cast<int>(at / 2)) + (at % 2 != 0 ? "\n" : "");
    const int n = static_cast<int>(at / 2);
    WriteFile(path, text + "\x1A");
    RunResult r = quarvel_test::Run({"/C", out_, "100", path});
    EXPECT_EQ(Report(n, 5, 5) + kEqual, r.out) << "Ctrl-Z as the last byte";
    WriteFile(path, text + "\x1A\n5\n");
    r = quarvel_test::Run({"/C", out_, "100", path});
    EXPECT_EQ(kTooMany, r.out) << "Ctrl-Z with text after it";
  }
}

// Through a FIFO the first bytes arrive in reads of one byte each: a mark is
// still recognised as a whole, never half taken for text.
TEST_F(ValueInputTest, ByteOrderMarksThatArriveByteByByte) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string out;
  };
  const std::string fifo = dir_ / "values.fifo";
  const std::vector<Case> cases = {
      {"UTF-8 mark", "\xEF\xBB\xBF" "1\n2\n", 0, Report(2, 2, 1)},
      {"UTF-16 mark", std::string("\xFF\xFE" "1\0\n\0", 6), 1, Utf16(fifo)},
      {"no mark: a value and a Ctrl-Z", "7\n8\x1A", 0, Report(2, 8, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::thread feeder([&] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      for (const char byte : c.bytes) {
        if (::write(fd, &byte, 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
      ::close(fd);
    });
    const RunResult r = quarvel_test::Run({"/C", out_, "64", fifo});
    feeder.join();
    EXPECT_EQ(c.status, r.status) << r.out;
    EXPECT_EQ(c.out, r.out.substr(0, c.out.size()));
    std::remove(out_.c_str());
    std::remove(fifo.c_str());
  }
}

TEST_F(ValueInputTest, AtMost65535Values) {
  const std::string full = dir_.Write("full.txt", Ramp(65535));
  const std::string over = dir_.Write("over.txt", Ramp(65536));
  const std::string two = dir_.Write("two.txt", "1\n2\n");

  RunResult r = quarvel_test::Run({"/D", out_, "2", full});
  EXPECT_EQ(0, r.status) << r.out.substr(0, 200);
  EXPECT_EQ(Report(65535, 999, 0), r.out.substr(0, Report(65535, 999, 0).size()));
  EXPECT_TRUE(dir_.Exists("out.tga"));
  std::remove(out_.c_str());

  r = quarvel_test::Run({"/D", out_, "2", over});
  EXPECT_EQ(kTooMany, r.out);
  EXPECT_EQ(1, r.status);

  // The same limit in the second file, before its count is compared.
  r = quarvel_test::Run({"/D", out_, "100", two, over});
  EXPECT_EQ(kTooMany, r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_FALSE(dir_.Exists("out.tga"));
}

// n x height pixels must carry 64 x (k x n + 1) bits; equality passes. The
// values are all equal, so a run that passes stops right after its report.
TEST_F(ValueInputTest, HeightMustCarryTheStoredBits) {
  struct Case {
    const char* mode;
    int n;
    bool twoFiles;
    const char* refused;
    const char* accepted;
  };
  const std::vector<Case> cases = {
      {"/D", 2, false, "31", "32"},  // nothing stored, still the first double
      {"/C", 2, false, "31", "32"},
      {"/D", 3, false, "21", "22"},
      {"/D", 2, true, "31", "32"},  // a second file stores nothing either
      {"/E", 2, false, "95", "96"},
      {"/E", 1000, false, "64", "65"},
      {"/E", 1000, true, "128", "129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " n=" + std::to_string(c.n) + (c.twoFiles ? " two files" : " one file"));
    const std::string values = dir_.Write("values.txt", Repeat("4\n", c.n));
    std::vector<std::string> args = {c.mode, out_, c.refused, values};
    if (c.twoFiles) args.push_back(values);
    RunResult r = quarvel_test::Run(args);
    EXPECT_EQ(kInsufficient, r.out) << "height " << c.refused;
    EXPECT_EQ(1, r.status);
    args[2] = c.accepted;
    r = quarvel_test::Run(args);
    EXPECT_EQ(Report(c.n, 4, 4) + kEqual, r.out) << "height " << c.accepted;
  }
}

TEST_F(ValueInputTest, DirectoriesAsValueFiles) {
  const std::string folder = dir_ / "folder";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  const std::string values = dir_.Write("values.txt", Repeat("4\n", 1000));

  RunResult r = quarvel_test::Run({"/C", out_, "100", folder});
  EXPECT_EQ(CannotOpen(folder), r.out);
  EXPECT_EQ(1, r.status);

  r = quarvel_test::Run({"/E", out_, "129", values, folder});
  EXPECT_EQ(CannotOpen(folder), r.out);
  EXPECT_EQ(1, r.status);

  // The height is judged on the first file, before the second is opened.
  r = quarvel_test::Run({"/E", out_, "128", values, folder});
  EXPECT_EQ(kInsufficient, r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_FALSE(dir_.Exists("out.tga"));
}

TEST_F(ValueInputTest, SecondFileRefusals) {
  const std::string first = dir_.Write("first.txt", "1\n2\n3\n");
  // Its extremes alone are fine; with a second file's -1.7e308 they are not.
  const std::string huge = dir_.Write("huge.txt", "1.7e308\n2\n3\n");
  const std::string second = dir_ / "second.txt";
  struct Case {
    const char* name;
    std::string first;
    std::string text;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"one value fewer", first, "1\n2\n", NotExactly(3, second)},
      {"one value more", first, "1\n2\n3\n4\n", NotExactly(3, second)},
      {"empty", first, "", NotExactly(3, second)},
      {"not a number", first, "1\n2\nx\n", kTooMany},
      {"not finite, named by its own path", first, "1\ninf\n3\n", Invalid(second)},
      {"UTF-8 mark: its values are counted", first, "\xEF\xBB\xBF" "1\n2\n", NotExactly(3, second)},
      {"UTF-16", first, std::string("\xFF\xFE" "1\0\n\0", 6), SecondUtf16(second)},
      {"span too large over both files", huge, "-1.7e308\n2\n3\n",
       Report(3, 1.7e308, -1.7e308) + kRangeTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(second, c.text);
    const RunResult r = quarvel_test::Run({"/C", out_, "100", c.first, second});
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.err);
  }
  EXPECT_FALSE(dir_.Exists("out.tga"));
}

// High and Low run over both files; the first value of the second file is
// compared with them, not taken as a fresh start.
TEST_F(ValueInputTest, ExtremesOverBothFiles) {
  const std::string first = dir_.Write("first.txt", "2\n3\n");
  struct Case {
    std::string second;
    double high, low;
  };
  const std::vector<Case> cases = {
      {"1\n9\n", 9, 1},
      {"9\n1\n", 9, 1},
      {"5\n4\n", 5, 2},
      {"2.5\n2.5\n", 3, 2},
      {"-1\n2.5\n", 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.second));
    const std::string second = dir_.Write("second.txt", c.second);
    const RunResult r = quarvel_test::Run({"/C", out_, "64", first, second});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(Report(2, c.high, c.low), r.out.substr(0, Report(2, c.high, c.low).size()));
    std::remove(out_.c_str());
  }

  // Equal within each file but not over both: the run goes on.
  const std::string fours = dir_.Write("fours.txt", "4\n4\n");
  const std::string fourFive = dir_.Write("fourfive.txt", "4\n5\n");
  RunResult r = quarvel_test::Run({"/C", out_, "64", fours, fourFive});
  EXPECT_EQ(0, r.status) << r.out;
  std::remove(out_.c_str());

  r = quarvel_test::Run({"/C", out_, "64", fours, fours});
  EXPECT_EQ(Report(2, 4, 4) + kEqual, r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_FALSE(dir_.Exists("out.tga"));
}

// A word of any length is read in the same room: the peak memory of a run
// whose file holds a word of 32 MB is that of the same run with the word cut
// to a few bytes. (A reader that gathers a word whole before converting it
// needs twice the word's size.) The runs still give the values of the whole
// word: too large, 1 after the zeros, 0 after the point's zeros.
TEST_F(ValueInputTest, LongWordsInBoundedMemory) {
  constexpr std::size_t kLong = std::size_t{32} << 20;
  constexpr long kRoomKb = 4096;
  const std::string ones = dir_.Write("ones.txt", "1\n2\n3\n4\n5\n");
  struct Case {
    const char* name;
    std::string before;  // the word is `fill` repeated, between these
    char fill;
    std::string after;
    bool second;  // the word is in the second file, ones.txt the first
    int status;
    std::string out;  // with VALUES for the path of the file holding the word
  };
  const std::vector<Case> cases = {
      {"digits: too large", "", '1', "\n2\n", false, 1, "\nError: invalid value in file VALUES\n\n"},
      {"zeros before a 1", "", '0', "1\n2\n3\n4\n5\n", false, 0, Report(5, 5, 1)},
      {"zeros after the point", "0.", '0', "1\n2\n3\n4\n5\n", false, 0, Report(5, 5, 0)},
      {"hex zeros before a 1", "0x", '0', "1p3\n2\n3\n4\n5\n", false, 0, Report(5, 8, 2)},
      {"exponent digits", "1e", '0', "1\n2\n3\n4\n5\n", false, 0, Report(5, 10, 2)},
      {"the last word, no line end", "1\n2\n", '1', "", false, 1, "\nError: invalid value in file VALUES\n\n"},
      {"the second file", "", '1', "", true, 1, "\nError: invalid value in file VALUES\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long peakKb[2] = {};
    for (const std::size_t length : {std::size_t{4}, kLong}) {
      // Written in pieces: the run's peak memory counts from the fork, so
      // this process must not hold the word (nor, under AddressSanitizer,
      // have held it).
      const std::string values = dir_ / "values.txt";
      {
        std::ofstream file(values, std::ios::binary | std::ios::trunc);
        const std::string piece(std::min<std::size_t>(length, 65536), c.fill);
        file << c.before;
        for (std::size_t written = 0; written < length; written += piece.size()) file << piece;
        file << c.after;
      }
      const std::vector<std::string> args = c.second ? std::vector<std::string>{"/C", out_, "16", ones, values}
                                                     : std::vector<std::string>{"/C", out_, "16", values};
      const RunResult r = quarvel_test::Run(args);
      peakKb[length == kLong ? 1 : 0] = r.peakMemoryKb;
      if (length == kLong) {
        std::string out = c.out;
        const std::size_t at = out.find("VALUES");
        if (at != std::string::npos) out.replace(at, 6, values);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(out, r.out.substr(0, out.size()));
      }
      std::remove(out_.c_str());
    }
    EXPECT_LT(peakKb[1], peakKb[0] + kRoomKb) << "peak memory with a word of " << kLong << " bytes, in KB";
  }
}

}  // namespace
}  // namespace quarvel_test
