// The program's own "%lf" reader held to glibc's fscanf on arbitrary bytes,
// and LoadValueSeries held to a reference built on it.
//
// Every read of the scanner is compared with fscanf(stream, "%lf") over a
// memory stream of the same bytes: the result, the double bit for bit, and
// where the read stops (ftell against the bytes the scanner consumed). The
// scanner gets the bytes in blocks of a size taken from the input, so that
// numbers and their one-character push-back straddle block ends. A second
// comparison makes both sources fail at a byte taken from the input (glibc
// through fopencookie): what was converted before, the read failure flag
// and the positions must agree too.
//
// Then LoadValueSeries reads the same text from files, through the
// product's own source (which drops a Ctrl-Z standing last in the file, in
// chunks of 16384 bytes, drops a UTF-8 byte-order mark at the very start and
// refuses a file that starts with a UTF-16 one), and everything it prints is compared with the
// messages the reference reading calls for, High and Low printed by glibc's
// printf "%lf".
//
// One departure is allowed and checked: glibc 2.36 rounds a hex number
// whose value lies just above halfway between two subnormals down to the
// even one (it forgets a bit while shifting into the subnormal range); the
// scanner must then give the correctly rounded neighbour, which is worked
// out here independently from the hex digits.
//
// Input: byte 0 and 1 the height (2..65535), byte 2 the flags (bit 0: the
// values are stored, so the stored-series count is the number of files),
// byte 3 a padding of 16384 - byte3 blanks put before each file's text (0: none)
// so that short inputs reach the chunk boundary, then the text of the first
// file, up to the first NUL byte, and after it the text of the second file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builder/value_input.h"
#include "fuzz_support.h"
#include "numbers/value_scanner.h"

using namespace quarvel_fuzz;

namespace {

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kNoFailure = static_cast<std::size_t>(-1);

// The text in blocks of a fixed size, failing for good at byte failAt.
class MemorySource final : public quarvel::ScannerInput {
 public:
  MemorySource(const std::string& text, std::size_t block, std::size_t failAt)
      : text_(text), block_(block), failAt_(failAt) {}

  Fill Refill(const unsigned char** first, const unsigned char** last) override {
    const std::size_t limit = std::min(text_.size(), failAt_);
    if (next_ == limit) return failAt_ <= text_.size() ? Fill::kFailed : Fill::kEnd;
    const std::size_t size = std::min(block_, limit - next_);
    *first = reinterpret_cast<const unsigned char*>(text_.data()) + next_;
    *last = *first + size;
    next_ += size;
    return Fill::kBytes;
  }

 private:
  const std::string& text_;
  std::size_t block_;
  std::size_t failAt_;
  std::size_t next_ = 0;
};

// glibc's side of the same failure: a cookie stream that reads the text and
// fails for good at failAt, and tells its position so that ftell works.
struct CookieText {
  const std::string* text;
  std::size_t failAt;
  std::size_t next;
};

ssize_t CookieRead(void* cookie, char* out, std::size_t size) {
  auto* c = static_cast<CookieText*>(cookie);
  const std::size_t limit = std::min(c->text->size(), c->failAt);
  if (c->next == limit && c->failAt <= c->text->size()) {
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min(size, limit - c->next);
  std::memcpy(out, c->text->data() + c->next, n);
  c->next += n;
  return static_cast<ssize_t>(n);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  if (whence != SEEK_CUR || *offset != 0) return -1;
  *offset = static_cast<off64_t>(static_cast<CookieText*>(cookie)->next);
  return 0;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The correctly rounded value of a hex token ("[sign]0x" digits, point,
// "p" exponent), from the digits: 64 significant bits and a sticky bit are
// more than enough to round once onto the double grid.
double ExactHex(const std::string& token) {
  std::size_t i = 0;
  const bool negative = token[i] == '-';
  if (token[i] == '-' || token[i] == '+') ++i;
  i += 2;  // "0x"
  std::uint64_t bits = 0;
  long long exponent = 0;
  bool sticky = false;
  bool afterPoint = false;
  for (; i < token.size() && token[i] != 'p' && token[i] != 'P'; ++i) {
    if (token[i] == '.') {
      afterPoint = true;
      continue;
    }
    const char c = static_cast<char>(token[i] | 0x20);
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10);
    if (bits >> 60 == 0) {
      bits = bits << 4 | digit;
      if (afterPoint) exponent -= 4;
    } else {
      sticky |= digit != 0;
      if (!afterPoint) exponent += 4;
    }
  }
  if (i < token.size()) {
    ++i;
    const bool down = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    long long e = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) e = std::min(e * 10 + (token[i] - '0'), 100000LL);
    exponent += down ? -e : e;
  }
  if (bits == 0) return negative ? -0.0 : 0.0;
  // value = bits * 2^exponent (+ sticky): keep 53 bits, or fewer in the
  // subnormal range, where the last kept bit is worth 2^-1074.
  const int length = std::bit_width(bits);
  long long drop = length - 53;
  if (exponent + length - 1 < -1022) drop = -1074 - exponent;
  double magnitude;
  if (drop <= 0) {
    magnitude = std::ldexp(static_cast<double>(bits), static_cast<int>(std::max(exponent, -5000LL)));
  } else if (drop > 64) {
    magnitude = 0.0;
  } else {
    const std::uint64_t kept = drop == 64 ? 0 : bits >> drop;
    const std::uint64_t rest = drop == 64 ? bits : bits & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    const bool up = rest > half || (rest == half && (sticky || (kept & 1) != 0));
    magnitude = std::ldexp(static_cast<double>(kept + (up ? 1 : 0)), static_cast<int>(std::max(exponent + drop, -5000LL)));
  }
  return negative ? -magnitude : magnitude;
}

// Whether a value that differs from glibc's is the allowed departure: a hex
// token, glibc's result a subnormal with an even last bit, and ours the
// correctly rounded odd neighbour above it.
bool KnownGlibcMisrounding(const std::string& token, double glibc, double ours) {
  const std::size_t at = token.find_first_not_of("+-");
  if (at == std::string::npos || token.size() < at + 2 || token[at] != '0' || (token[at + 1] | 0x20) != 'x') {
    return false;
  }
  if (!SameBits(ours, ExactHex(token))) return false;
  const auto g = std::bit_cast<std::uint64_t>(glibc);
  const auto o = std::bit_cast<std::uint64_t>(ours);
  const bool subnormal = (g & 0x7FF0000000000000u) == 0;
  return subnormal && (g & 1) == 0 && o == g + 1;
}

enum class Outcome { kDone, kTooMany, kNotFinite, kReadFailed };

// One file's text read by glibc and by the scanner side by side, every read
// compared; the values are glibc's (or the allowed correction). A text that
// is not a number counts as a 0.0, as in the product.
Outcome CompareReads(const std::string& text, std::size_t block, std::size_t failAt, std::vector<double>* values) {
  values->clear();
  std::string copy = text;  // fmemopen wants a writable buffer even for "r"
  CookieText cookie{&text, failAt, 0};
  std::FILE* stream = nullptr;
  if (failAt == kNoFailure) {
    // fmemopen refuses a size of 0; an empty file reads as the end at once.
    stream = copy.empty() ? std::fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
  } else {
    stream = fopencookie(&cookie, "r", cookie_io_functions_t{CookieRead, nullptr, CookieSeek, nullptr});
  }
  if (stream == nullptr) Fail("cannot open the reference stream\n");
  MemorySource source(text, block, failAt);
  quarvel::ValueScanner scanner(&source);

  Outcome outcome = Outcome::kDone;
  for (;;) {
    const long before = std::ftell(stream);
    FUZZ_CHECK(before >= 0 && static_cast<std::uint64_t>(before) == scanner.Consumed(), "before: ftell %ld, scanner %llu\n",
               before, static_cast<unsigned long long>(scanner.Consumed()));
    double reference = 0.0;
    const int converted = std::fscanf(stream, "%lf", &reference);
    const bool referenceFailed = std::ferror(stream) != 0;
    double value = 0.0;
    const quarvel::ValueScanner::Result scanned = scanner.Next(&value);
    const long after = std::ftell(stream);
    const int ours = scanned == quarvel::ValueScanner::Result::kConverted      ? 1
                     : scanned == quarvel::ValueScanner::Result::kNotConverted ? 0
                                                                               : EOF;
    FUZZ_CHECK(ours == converted, "at %ld: fscanf %d, scanner %d\n", before, converted, ours);
    FUZZ_CHECK(after >= 0 && static_cast<std::uint64_t>(after) == scanner.Consumed(), "after read at %ld: ftell %ld, scanner %llu\n",
               before, after, static_cast<unsigned long long>(scanner.Consumed()));
    FUZZ_CHECK(referenceFailed == scanner.ReadFailed(), "at %ld: ferror %d, scanner %d\n", before, referenceFailed,
               scanner.ReadFailed());
    if (converted == 1 && !SameBits(reference, value)) {
      // The token is what the read consumed after the blanks.
      const std::size_t start = text.find_first_not_of(" \t\n\v\f\r", static_cast<std::size_t>(before));
      const std::string token = text.substr(start, static_cast<std::size_t>(after) - start);
      FUZZ_CHECK(KnownGlibcMisrounding(token, reference, value), "\"%s\": fscanf %a, scanner %a\n", token.c_str(),
                 reference, value);
      reference = value;
    }
    if (converted == EOF) {
      if (referenceFailed) outcome = Outcome::kReadFailed;
      break;
    }
    if (values->size() == static_cast<std::size_t>(quarvel::kMaxValues)) {
      outcome = Outcome::kTooMany;
      break;
    }
    if (converted == 1 && !std::isfinite(reference)) {
      outcome = Outcome::kNotFinite;
      break;
    }
    if (converted == 0 && after == before) {
      // Stuck on a character that starts no number: every later read fails
      // right here and counts one more value, past the maximum.
      outcome = Outcome::kTooMany;
      break;
    }
    values->push_back(converted == 1 ? reference : 0.0);
  }
  std::fclose(stream);
  return outcome;
}

std::string PrintedLf(const char* label, double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%s%lf\n", label, value);
  return text;
}

// Everything LoadValueSeries must print for these texts; *accepted and the
// values it must hand over when it succeeds.
struct Expectation {
  bool accepted = false;
  std::string out;
  std::vector<double> series1;
  std::vector<double> series2;
  double high = 0.0;
  double low = 0.0;
};

bool OutcomeMessage(Outcome outcome, const std::string& path, std::string* out) {
  switch (outcome) {
    case Outcome::kDone:
      return false;
    case Outcome::kTooMany:
      *out = "\nError: maximum number of x-axis values is 65535\n\n";
      return true;
    case Outcome::kNotFinite:
      *out = "\nError: invalid value in file " + path + "\n\n";
      return true;
    case Outcome::kReadFailed:
      *out = "\nError: cannot read input file " + path + "\n\n";
      return true;
  }
  return true;
}

std::string WithoutLastCtrlZ(std::string text) {
  if (!text.empty() && text.back() == '\x1a') text.pop_back();
  return text;
}

bool StartsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

bool IsUtf16(const std::string& text) { return StartsWith(text, "\xFF\xFE") || StartsWith(text, "\xFE\xFF"); }

// What the reading loop sees of a file that is not UTF-16.
std::string ScannedText(const std::string& text) {
  return WithoutLastCtrlZ(StartsWith(text, "\xEF\xBB\xBF") ? text.substr(3) : text);
}

std::string Utf16Message(const char* role, const std::string& path) {
  return "\nError: " + std::string(role) + " " + path + " is UTF-16 text, save it as plain text or UTF-8\n\n";
}

Expectation Expect(const std::string& path1, const std::string& text1, const std::string& path2,
                   const std::string* text2, int height, std::uint8_t stored, std::size_t block) {
  Expectation e;
  if (IsUtf16(text1)) {
    e.out = Utf16Message("input file", path1);
    return e;
  }
  if (OutcomeMessage(CompareReads(ScannedText(text1), block, kNoFailure, &e.series1), path1, &e.out)) return e;
  const std::uint64_t n = e.series1.size();
  if (n < 2) {
    e.out = "\nError: less than 2 values found in file " + path1 + "\n\n";
    return e;
  }
  if (n * static_cast<std::uint64_t>(height) < 64u * (stored * n + 1)) {
    e.out = "\nError: insufficient height to store values\n\n";
    return e;
  }
  if (text2 != nullptr) {
    if (IsUtf16(*text2)) {
      e.out = Utf16Message("second input file", path2);
      return e;
    }
    if (OutcomeMessage(CompareReads(ScannedText(*text2), block, kNoFailure, &e.series2), path2, &e.out)) return e;
    if (e.series2.size() != n) {
      e.out = "\nError: not exactly " + std::to_string(n) + " values found in file " + path2 + "\n\n";
      return e;
    }
  }
  e.high = e.low = e.series1[0];
  for (const auto* series : {&e.series1, &e.series2}) {
    for (double value : *series) {
      if (value > e.high) e.high = value;
      if (value < e.low) e.low = value;
    }
  }
  e.out = "\nNumber of values: " + std::to_string(n) + "\n" + PrintedLf("High: ", e.high) + PrintedLf("Low: ", e.low);
  if (e.high == e.low) {
    e.out += "\nError: highest value equal to lowest value\n\n";
  } else if (!std::isfinite(e.high - e.low)) {
    e.out += "\nError: range of values too large\n\n";
  } else {
    e.accepted = true;
  }
  return e;
}

void CheckSeries(const double* slots, const std::vector<double>& expected, const char* name) {
  FUZZ_CHECK(slots != nullptr, "%s missing\n", name);
  for (std::size_t x = 1; x < static_cast<std::size_t>(quarvel::kSeriesSlots); ++x) {
    const double want = x <= expected.size() ? expected[x - 1] : 0.0;
    FUZZ_CHECK(SameBits(slots[x], want), "%s slot %zu: %.17g, expected %.17g\n", name, x, slots[x], want);
  }
}

// The product prints to stdout; here that is a scratch file, emptied before
// each run and read back after it.
int printed = -1;

void StartCapture() {
  std::fflush(stdout);
  if (::ftruncate(printed, 0) != 0) Fail("cannot empty the capture\n");
}

std::string Captured() {
  std::fflush(stdout);
  std::string text;
  char chunk[4096];
  ssize_t got;
  off_t at = 0;
  while ((got = ::pread(printed, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzProcess();
  const std::string capture = FreshPath(".out");
  // Appending, so that every run's text lands at the start of the emptied file.
  if (std::freopen(capture.c_str(), "a+", stdout) == nullptr) Fail("cannot capture stdout\n");
  printed = ::fileno(stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return -1;  // keeps such inputs out of the corpus
  const int height = 2 + (data[0] | data[1] << 8) % 65534;
  const std::size_t padding = data[3] == 0 ? 0 : 16384u - data[3];
  const char* text = reinterpret_cast<const char*>(data) + kHeaderBytes;
  const std::size_t length = size - kHeaderBytes;
  const char* separator = static_cast<const char*>(std::memchr(text, '\0', length));
  // Blocks of 1 to 8 bytes for the scanner, or one block for it all.
  const std::size_t block = (data[2] >> 1 & 7) == 0 ? static_cast<std::size_t>(-1) : (data[2] >> 1 & 7);

  const std::string pad(padding, ' ');
  const std::string text1 = pad + std::string(text, separator != nullptr ? separator : text + length);
  std::string text2;
  if (separator != nullptr) text2 = pad + std::string(separator + 1, text + length);
  const bool twoFiles = separator != nullptr;
  const std::uint8_t stored = (data[2] & 1) != 0 ? (twoFiles ? 2 : 1) : 0;

  // A read failure part-way through the first text, at a byte taken from
  // the input.
  std::vector<double> ignored;
  const std::size_t failAt = padding + (data[0] ^ data[3]) % (text1.size() - padding + 1);
  CompareReads(text1, block, failAt, &ignored);

  const std::string path1 = FreshPath(".txt");
  const std::string path2 = FreshPath(".txt");
  WriteText(path1, text1);
  if (twoFiles) WriteText(path2, text2);

  StartCapture();
  quarvel::ValueSeries series;
  const bool loaded =
      quarvel::LoadValueSeries(path1.c_str(), twoFiles ? path2.c_str() : nullptr, height, stored, &series);
  const std::string out = Captured();
  Remove(path1);
  Remove(path2);

  const Expectation e = Expect(path1, text1, path2, twoFiles ? &text2 : nullptr, height, stored, block);
  FUZZ_CHECK(out == e.out, "printed:\n%s\nexpected:\n%s\n", out.c_str(), e.out.c_str());
  FUZZ_CHECK(loaded == e.accepted, "loaded %d; reference read %zu and %zu values\n", loaded, e.series1.size(),
             e.series2.size());
  if (!loaded) {
    // A refusal hands nothing over.
    FUZZ_CHECK(!series.series1 && !series.series2 && series.count == 0);
    return 0;
  }
  FUZZ_CHECK(series.count == static_cast<int>(e.series1.size()));
  FUZZ_CHECK(SameBits(series.high, e.high) && SameBits(series.low, e.low), "high %.17g low %.17g\n", series.high,
             series.low);
  FUZZ_CHECK(series.series1 && series.series1[0] == stored);
  CheckSeries(series.series1.get(), e.series1, "series 1");
  if (twoFiles) {
    CheckSeries(series.series2.get(), e.series2, "series 2");
    FUZZ_CHECK(SameBits(series.series2[0], 0.0));
  } else {
    FUZZ_CHECK(!series.series2);
  }
  return 0;
}
