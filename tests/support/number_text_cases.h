// What glibc's fscanf "%lf" makes of quirky value texts, read after read:
// the literal expectations of number_text_test, and the inputs that
// number_text_glibc_test replays through glibc itself where it runs on it.
// Every expectation here was taken from glibc 2.36.
#pragma once

#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "numbers/value_scanner.h"

namespace quarvel_test {

using ScanResult = quarvel::ValueScanner::Result;

struct ExpectedRead {
  ScanResult result;
  std::uint64_t bits;         // the double's bits, for kConverted only
  std::uint64_t consumedAfter;  // bytes consumed once the read is done
};

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<ExpectedRead> reads;  // every read up to kEnd, or a few that stay stuck
};

inline bool operator==(const ExpectedRead& a, const ExpectedRead& b) {
  return a.result == b.result && a.bits == b.bits && a.consumedAfter == b.consumedAfter;
}

inline void PrintTo(const ExpectedRead& read, std::ostream* os) {
  static const char* const kNames[] = {"converted", "no number", "end"};
  *os << kNames[static_cast<int>(read.result)] << " bits " << std::hex << read.bits << std::dec << " at "
      << read.consumedAfter;
}

constexpr std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

inline ExpectedRead Got(double value, std::uint64_t at) { return {ScanResult::kConverted, Bits(value), at}; }
inline ExpectedRead GotBits(std::uint64_t bits, std::uint64_t at) { return {ScanResult::kConverted, bits, at}; }
inline ExpectedRead NoNumber(std::uint64_t at) { return {ScanResult::kNotConverted, 0, at}; }
inline ExpectedRead End(std::uint64_t at) { return {ScanResult::kEnd, 0, at}; }

constexpr std::uint64_t kNan = 0x7FF8000000000000u;
constexpr std::uint64_t kNegativeNan = 0xFFF8000000000000u;
constexpr std::uint64_t kInf = 0x7FF0000000000000u;
constexpr std::uint64_t kNegativeInf = 0xFFF0000000000000u;
constexpr std::uint64_t kLargest = 0x7FEFFFFFFFFFFFFFu;
constexpr std::uint64_t kSmallestSubnormal = 1u;
constexpr std::uint64_t kLargestSubnormal = 0x000FFFFFFFFFFFFFu;
constexpr std::uint64_t kSmallestNormal = 0x0010000000000000u;

// One number that is the whole text, then the end.
inline std::vector<ExpectedRead> Whole(const std::string& text, std::uint64_t bits) {
  return {GotBits(bits, text.size()), End(text.size())};
}

// Halfway points between doubles written out in full, where a reader must
// take every digit into account: 2^-1075 (half the smallest subnormal, 752
// significant digits after 323 zeros), (2^53 - 1) x 2^-1075 (between the
// largest subnormal and the smallest normal, 768 digits after 307 zeros, as
// many as any halfway point has) and 2^1024 - 2^970, beyond which values
// overflow.
inline std::string HalfSmallestSubnormal() {
  return "0." + std::string(323, '0') +
         "2470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181808179961"
         "8989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435"
         "9318028499365361525003193704576782492193656236698636584807570015857692699037063119282795585513329278"
         "3433840935197801553124659726357957462276646527282722005637400648549997709659947045402082816622623785"
         "7393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914"
         "4672918403005300575308490487653917113865916462395249126236538818796362393732804238910186723484976682"
         "3508986338858792562830275599565752445550725518931369083625477918694866799496832404970582102851318545"
         "1396213837722826145437693412532098591327667236328125";
}
inline std::string HalfwayBelowSmallestNormal() {
  return "0." + std::string(307, '0') +
         "2225073858507201136057409796709131975934819546351645648023426109724822222021076945516529523908135087"
         "9141491589130396211068700864386945946455276572074078206217433799881410632673292535522868813721490129"
         "8112245145188984905722230728525513315575501591439747639798341180199932396254828901710708185069063066"
         "6655994938275772572015763062690663332647565300009245888316433037779791869612049497390377829704905051"
         "0806099407302629371289589500035837999672072543043602840788957717961509455167482434710307026091446215"
         "7228988025818254518032570701886087211312807951223342628836862232150377566662250398253433597456888442"
         "3900265498198385487948292206894721689831099698365846814022854243330660339850886445804001034933970427"
         "56718644338377048603786162277173854562306587467901408672332763671875";
}
inline std::string OverflowThreshold() {
  return "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070"
         "9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447"
         "5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904"
         "174497792";
}

// The text with its last digit made one less and followed by nines: just
// below the value it was.
inline std::string JustBelow(std::string text, std::size_t nines) {
  --text.back();
  return text + (text.find('.') == std::string::npos ? "." : "") + std::string(nines, '9');
}

inline std::vector<ScanCase> QuirkyScanCases() {
  return {
      // What a number ends with: an exponent or sign with no digit after it
      // is consumed all the same and converts as if absent.
      {"exponent mark at the end", "1e", {Got(1, 2), End(2)}},
      {"exponent mark before a letter", "1ex", {Got(1, 2), NoNumber(2), NoNumber(2)}},
      {"exponent sign at the end", "1e+", {Got(1, 3), End(3)}},
      {"fraction and exponent sign", "1.5e+", {Got(1.5, 5), End(5)}},
      {"negative exponent sign", "1e-", {Got(1, 3), End(3)}},
      {"exponent then a point", "1e5.3", {Got(1e5, 3), Got(0.3, 5), End(5)}},
      {"second point starts the next number", "1..2", {Got(1, 2), Got(0.2, 4), End(4)}},
      {"sign and point only", "+.5", {Got(0.5, 3), End(3)}},
      // Hex: "0x" alone is nothing, "0x." is the zero before the x.
      {"negative hex point", "-0x.", {Got(-0.0, 4), End(4)}},
      {"hex point then exponent", "0x.p1", {Got(0, 3), NoNumber(3), NoNumber(3)}},
      {"hex without digits", "0xp3", {NoNumber(2), NoNumber(2)}},
      {"hex prefix alone", "0x", {NoNumber(2), End(2)}},
      {"hex exponent mark at the end", "0x1p", {Got(1, 4), End(4)}},
      {"hex exponent sign at the end", "0x1p+", {Got(1, 5), End(5)}},
      {"hex fraction", "0X1.8P1", {Got(3, 7), End(7)}},
      {"hex fraction only", "0x.8", {Got(0.5, 4), End(4)}},
      {"zero before the x", "00x1", {Got(0, 2), NoNumber(2), NoNumber(2)}},
      {"hex halfway below the smallest subnormal", "0x1p-1075", {Got(0, 9), End(9)}},
      {"hex halfway between subnormals, to even", "0x1.8p-1074", {Got(0x1p-1073, 11), End(11)}},
      {"hex rounding up past the largest", "0x1.fffffffffffff8p1023", {GotBits(kInf, 23), End(23)}},
      // Words: every letter read is consumed, the one that breaks the word too.
      {"in, then x", "inx", {NoNumber(3), End(3)}},
      {"na, then b", "nab", {NoNumber(3), End(3)}},
      {"infinit, then x", "infinitx", {NoNumber(8), End(8)}},
      {"inf, then x", "infx", {GotBits(kInf, 3), NoNumber(3), NoNumber(3)}},
      {"infi at the end", "infi", {NoNumber(4), End(4)}},
      {"infinity in capitals", "INFINITY", {GotBits(kInf, 8), End(8)}},
      {"negative inf", "-Inf", {GotBits(kNegativeInf, 4), End(4)}},
      {"nan stops before a parenthesis", "nan(12)", {GotBits(kNan, 3), NoNumber(3), NoNumber(3)}},
      {"negative nan", "-nan", {GotBits(kNegativeNan, 4), End(4)}},
      {"plus NaN", "+NaN", {GotBits(kNan, 4), End(4)}},
      {"point then exponent", ".e5", {NoNumber(1), NoNumber(1)}},
      {"point alone", ".", {NoNumber(1), End(1)}},
      {"sign and point", "-.", {NoNumber(2), End(2)}},
      {"sign alone", "-", {NoNumber(1), End(1)}},
      {"sign before a letter", "+x", {NoNumber(1), NoNumber(1)}},
      {"letter", "x", {NoNumber(0), NoNumber(0)}},
      {"Ctrl-Z inside the text", "\x1A", {NoNumber(0), NoNumber(0)}},
      // White space is the C locale's: a no-break space is not.
      {"every blank", " \t\v\f\r\n 7 ", {Got(7, 8), End(9)}},
      {"no-break space",
       "\xA0"
       "1",
       {NoNumber(0), NoNumber(0)}},
      {"empty", "", {End(0), End(0)}},
      // Range: overflow is infinite, underflow a signed zero, both rounded.
      {"overflow", "1e999", {GotBits(kInf, 5), End(5)}},
      {"negative underflow", "-1e-999", {Got(-0.0, 7), End(7)}},
      {"just above half the smallest subnormal", "2.4703282292062328e-324", {GotBits(kSmallestSubnormal, 23), End(23)}},
      {"just below half the smallest subnormal", "2.4703282292062327e-324", {Got(0, 23), End(23)}},
      {"largest", "1.7976931348623158e308", {GotBits(kLargest, 22), End(22)}},
      {"rounding up past the largest", "1.7976931348623159e308", {GotBits(kInf, 22), End(22)}},
      // Exponents beyond any integer type, and digit strings far past the
      // exponent range that an exponent brings back into it, or not.
      {"exponent of 19 nines", "1e9999999999999999999", {GotBits(kInf, 21), End(21)}},
      {"negative exponent of 19 nines", "1e-9999999999999999999", {Got(0, 22), End(22)}},
      {"330 zeros after the point", "0." + std::string(330, '0') + "1", {Got(0, 333), End(333)}},
      {"1999 zeros after the point, exponent 1670",
       "0." + std::string(1999, '0') + "1e1670",
       {Got(0, 2007), End(2007)}},
      {"1999 zeros before the point, exponent -1670",
       "1" + std::string(1999, '0') + "e-1670",
       {GotBits(kInf, 2006), End(2006)}},
      {"2000 digits brought back to 1e10", "1" + std::string(1999, '0') + "e-1989", {Got(1e10, 2006), End(2006)}},
      {"huge exponent with leading zeros", "0.000001e+0000000000000000000000300", {Got(1e294, 35), End(35)}},
      {"the exact value of 0.1", "0.1000000000000000055511151231257827021181583404541015625", {Got(0.1, 57), End(57)}},
      {"halfway between two doubles, to even", "9007199254740993", {Got(9007199254740992.0, 16), End(16)}},
      {"just above halfway", "9007199254740993.0000000000000000001", {Got(9007199254740994.0, 36), End(36)}},
      // Words far longer than any number needs, which must be read in
      // bounded room: only the first digits that can decide a double are
      // kept, and whether any digit after them is nonzero.
      {"5000 ones", std::string(5000, '1'), Whole(std::string(5000, '1'), kInf)},
      {"4999 zeros before a 1", std::string(4999, '0') + "1 2", {Got(1, 5000), Got(2, 5002), End(5002)}},
      {"4997 zeros after the point before a 1", "0." + std::string(4997, '0') + "1", {Got(0, 5000), End(5000)}},
      {"4997 zeros after the point, exponent 4990", "0." + std::string(4997, '0') + "1e4990",
       Whole("0." + std::string(4997, '0') + "1e4990", Bits(1e-8))},
      {"exponent of 5000 digits", "1e" + std::string(4999, '0') + "5",
       Whole("1e" + std::string(4999, '0') + "5", Bits(1e5))},
      {"negative exponent of 5000 nines", "1e-" + std::string(5000, '9'), Whole("1e-" + std::string(5000, '9'), 0)},
      {"halfway, 2000 zeros after it, to even", "9007199254740993." + std::string(2000, '0'),
       Whole("9007199254740993." + std::string(2000, '0'), Bits(9007199254740992.0))},
      {"a 1 after 2000 zeros above halfway", "9007199254740993." + std::string(2000, '0') + "1",
       Whole("9007199254740993." + std::string(2000, '0') + "1", Bits(9007199254740994.0))},
      {"the 801st significant digit above halfway", "9007199254740993" + std::string(784, '0') + "1e-785",
       Whole("9007199254740993" + std::string(784, '0') + "1e-785", Bits(9007199254740994.0))},
      {"half the smallest subnormal in full, to even", HalfSmallestSubnormal(), Whole(HalfSmallestSubnormal(), 0)},
      {"a 1 at the 1500th digit above half the smallest subnormal",
       HalfSmallestSubnormal() + std::string(500, '0') + "1",
       Whole(HalfSmallestSubnormal() + std::string(500, '0') + "1", kSmallestSubnormal)},
      {"768 digits halfway below the smallest normal, to even", HalfwayBelowSmallestNormal(),
       Whole(HalfwayBelowSmallestNormal(), kSmallestNormal)},
      {"just below that halfway", JustBelow(HalfwayBelowSmallestNormal(), 1000),
       Whole(JustBelow(HalfwayBelowSmallestNormal(), 1000), kLargestSubnormal)},
      {"the overflow threshold in full, to even", OverflowThreshold(), Whole(OverflowThreshold(), kInf)},
      {"just below the overflow threshold", JustBelow(OverflowThreshold(), 1000),
       Whole(JustBelow(OverflowThreshold(), 1000), kLargest)},
      {"hex with 5000 zeros before its 1", "0x" + std::string(5000, '0') + "1p0",
       Whole("0x" + std::string(5000, '0') + "1p0", Bits(1))},
      {"hex 1 and 5000 zeros, exponent -20000", "0x1" + std::string(5000, '0') + "p-20000",
       Whole("0x1" + std::string(5000, '0') + "p-20000", Bits(1))},
      {"hex 4000 zeros after the point, exponent 16004", "0x0." + std::string(4000, '0') + "1p16004",
       Whole("0x0." + std::string(4000, '0') + "1p16004", Bits(1))},
      {"hex halfway, 3000 zeros after it, to even", "0x1.00000000000008" + std::string(3000, '0') + "p0",
       Whole("0x1.00000000000008" + std::string(3000, '0') + "p0", Bits(1))},
      {"hex a 1 after 3000 zeros above halfway", "0x1.00000000000008" + std::string(3000, '0') + "1p0",
       Whole("0x1.00000000000008" + std::string(3000, '0') + "1p0", Bits(0x1.0000000000001p0))},
      {"5000 hex digits f", "0x" + std::string(5000, 'f'), Whole("0x" + std::string(5000, 'f'), kInf)},
      {"hex exponent of 5000 digits", "0x1p-" + std::string(4999, '0') + "1",
       Whole("0x1p-" + std::string(4999, '0') + "1", Bits(0.5))},
  };
}

}  // namespace quarvel_test
