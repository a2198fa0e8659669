// x87 translations: the corpus routines of x87_cases.asm run natively (x87 control word at double
// precision, as the emulation computes) and translated, and must agree; the cases where the
// emulation deliberately differs from the processor are checked against their expected values.
#include "../recomp/corpus.h"
#include "run_output.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// A double as two stack arguments, low word first.
std::vector<std::string> arg(double d) { return {"--arg", hex(bits(d) & 0xFFFFFFFFu), "--arg", hex(bits(d) >> 32)}; }

// A corpus program's routines run natively and translated, with the windows `dumps` (symbol and
// length) printed.
struct X87 {
  std::string name = "x87_cases";
  std::vector<std::pair<std::string, int>> dumps = {{"out", 192}};
  CorpusProgram p = corpus_load(name);

  std::vector<std::string> args(const std::string &routine, const std::vector<std::string> &extra) const {
    std::vector<std::string> a;
    for (size_t i = 0; i < p.section_args.size(); i += 3)
      a.insert(a.end(), {"--section", p.section_args[i + 1], p.section_args[i + 2]});
    a.insert(a.end(), extra.begin(), extra.end());
    for (const auto &[symbol, length] : dumps)
      a.insert(a.end(), {"--dump", hex(corpus_symbol(p, symbol)), std::to_string(length)});
    a.insert(a.end(), {"--call", hex(corpus_symbol(p, routine))});
    return a;
  }
  ProgramRun translated(const std::string &routine, const std::vector<std::string> &extra) const {
    return run_process(std::string(KVR_TRANSLATED_RUNNER_DIR) + "/translated_runner_" + name, args(routine, extra));
  }
  ProgramRun native(const std::string &routine, const std::vector<std::string> &extra) const {
    std::vector<std::string> a = {"--fpu-cw", "0x27F"};
    a.insert(a.end(), extra.begin(), extra.end());
    return run_process(KVR_NATIVE_RUNNER, args(routine, a));
  }
};

// The output without its flags line (the routines' flags are not part of what is compared).
std::string without_flags(const std::string &out) { return output_without(out, {"cf", "flags"}); }

// The bytes of the run's `out` dump.
std::vector<uint8_t> out_bytes(const ProgramRun &r) {
  std::vector<uint8_t> b;
  size_t at = r.out.find("mem ");
  if (at == std::string::npos) return b;
  size_t end = r.out.find('\n', at);
  std::string line = r.out.substr(at + 13, end - at - 13);
  for (size_t k = 0; k + 2 <= line.size(); k += 3) b.push_back(static_cast<uint8_t>(std::stoul(line.substr(k, 2), nullptr, 16)));
  return b;
}

template <class T> T at(const std::vector<uint8_t> &b, size_t offset) {
  T v{};
  if (offset + sizeof v <= b.size()) std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(X87, TranslationsAgreeWithTheProcessorAtDoublePrecision) {
  X87 x;
  ASSERT_TRUE(x.p.loaded);
  struct Run {
    const char *routine;
    std::vector<std::string> extra;
  };
  std::vector<Run> runs;
  const std::pair<double, double> pairs[] = {{1.0, 3.0}, {2.5, -0.75}, {-0.0, 0.0}, {1e300, 1e300}, {0.1, 0.2},
                                             {kNan, 1.0}, {kInf, kInf}, {7.0, 0.0}, {-2.0, 0.5}};
  // Precision control double (0x27F), single (0x07F), extended (0x37F); rounding to nearest, since
  // the rounding control reaches only frndint and the integer stores in the emulation.
  for (const char *cw : {"0x27F", "0x07F", "0x37F"})
    for (const auto &[a, b] : pairs)
      for (const char *routine : {"x87_arith", "x87_regforms"}) {
        // Extended precision and denormal-free double inputs only: the processor then rounds once
        // as the emulation does. 1e300 squared overflows in both at double precision only.
        if (!std::strcmp(cw, "0x37F") && a == 1e300) continue;
        std::vector<std::string> e = arg(a);
        for (const std::string &s : arg(b)) e.push_back(s);
        e.insert(e.end(), {"--arg", cw});
        runs.push_back({routine, e});
      }
  const double converts[] = {2.5, 3.5, -2.5, -0.5, 0.5, 0.3, -0.3, -1.7, 2147483647.5, -2147483648.4,
                             kNan, kInf, -kInf, 1e19, 32767.5, -32768.5, 1e39, 3.141592653589793};
  for (const char *cw : {"0x27F", "0x67F", "0xA7F", "0xE7F"})
    for (double v : converts) {
      std::vector<std::string> e = arg(v);
      e.insert(e.end(), {"--arg", cw});
      runs.push_back({"x87_convert", e});
    }
  const std::pair<double, double> compares[] = {{1.0, 2.0}, {2.0, 1.0}, {-0.0, 0.0}, {kNan, 1.0},
                                                {1.5, kNan}, {-7.0, -7.0}, {100000.0, 1.5}, {1.5, 1.5}};
  for (const auto &[a, b] : compares) {
    std::vector<std::string> e = arg(a);
    for (const std::string &s : arg(b)) e.push_back(s);
    runs.push_back({"x87_compare", e});
  }
  for (double v : {-0.0, 0.0, kInf, -kInf, kNan, -kNan, 4.9e-324, -1.5, 2.0}) runs.push_back({"x87_examine_fn", arg(v)});
  const std::pair<double, double> flag_pairs[] = {{1.0, 2.0}, {2.0, 1.0}, {1.0, 1.0}, {kNan, 1.0}, {0.5, -0.0}};
  for (const auto &[a, b] : flag_pairs) {
    std::vector<std::string> e = arg(a);
    for (const std::string &s : arg(b)) e.push_back(s);
    runs.push_back({"x87_flags", e});
  }
  for (double v : {1.0, -2.5, 0.0, -0.0, kInf, -kInf, kNan, -kNan, 4.9e-324, -2.2250738585072014e-308, 1.7976931348623157e308, 0.1})
    runs.push_back({"x87_m80_store", arg(v)});
  runs.push_back({"x87_control", {}});
  runs.push_back({"x87_stack", {}});
  runs.push_back({"x87_constants", {}});
  runs.push_back({"x87_m80", {}});
  for (const Run &r : runs) {
    std::string what = r.routine;
    for (const std::string &s : r.extra) what += " " + s;
    ProgramRun n = x.native(r.routine, r.extra), t = x.translated(r.routine, r.extra);
    ASSERT_EQ(n.exit_code, 0) << what << ": " << n.err;
    ASSERT_EQ(t.exit_code, 0) << what << ": " << t.err;
    std::string no = without_flags(n.out), to = without_flags(t.out);
    if (!std::strcmp(r.routine, "x87_convert")) {
      // The m32 store rounds to nearest whatever the rounding control: compared separately.
      std::vector<uint8_t> nb = out_bytes(n), tb = out_bytes(t);
      nb.resize(64), tb.resize(64);
      EXPECT_EQ(nb, tb) << what;
      no = no.substr(0, no.find("mem ")), to = to.substr(0, to.find("mem "));
    }
    EXPECT_EQ(no, to) << what;
  }
}

TEST(X87, ResultsHoldTheirExpectedValues) {
  X87 x;
  ASSERT_TRUE(x.p.loaded);
  auto arith = [&](double a, double b, const char *cw) {
    std::vector<std::string> e = arg(a);
    for (const std::string &s : arg(b)) e.push_back(s);
    e.insert(e.end(), {"--arg", cw});
    return out_bytes(x.translated("x87_arith", e));
  };
  // Precision control single: a third rounded to 24 bits; double and extended: not.
  EXPECT_EQ(at<double>(arith(1.0, 3.0, "0x07F"), 32), 0.3333333432674408);
  EXPECT_EQ(at<double>(arith(1.0, 3.0, "0x27F"), 32), 0.3333333333333333);
  EXPECT_EQ(at<double>(arith(1.0, 3.0, "0x37F"), 32), 0.3333333333333333);
  // Single precision keeps the double's exponent range: no overflow, no single denormal.
  EXPECT_EQ(at<double>(arith(1e30, 1e30, "0x07F"), 24), 9.999999857480176e59);
  EXPECT_EQ(at<double>(arith(1e-20, 1e-20, "0x07F"), 24), 9.999999744571597e-41);

  auto convert = [&](double v, const char *cw) {
    std::vector<std::string> e = arg(v);
    e.insert(e.end(), {"--arg", cw});
    return out_bytes(x.translated("x87_convert", e));
  };
  struct Round {
    double in;
    const char *cw;
    double rounded;
  };
  const Round rounds[] = {{2.5, "0x27F", 2.0},  {3.5, "0x27F", 4.0},  {-2.5, "0x27F", -2.0}, {-0.5, "0x27F", -0.0},
                          {0.5, "0x27F", 0.0},  {0.3, "0x67F", 0.0},  {-0.3, "0x67F", -1.0}, {-0.3, "0xA7F", -0.0},
                          {-1.7, "0xE7F", -1.0}, {kInf, "0x27F", kInf}, {-kInf, "0x67F", -kInf}};
  for (const Round &r : rounds) {
    std::vector<uint8_t> b = convert(r.in, r.cw);
    EXPECT_EQ(bits(at<double>(b, 0)), bits(r.rounded)) << r.in << " " << r.cw;
  }
  EXPECT_TRUE(std::isnan(at<double>(convert(kNan, "0x27F"), 0)));
  // Integer stores: out of range, NaN and infinities give the indefinite.
  EXPECT_EQ(at<uint32_t>(convert(2147483647.5, "0x27F"), 8), 0x80000000u);
  EXPECT_EQ(at<int32_t>(convert(-2147483648.4, "0x27F"), 8), INT32_MIN);
  for (double v : {kNan, kInf, -kInf}) EXPECT_EQ(at<uint32_t>(convert(v, "0x27F"), 8), 0x80000000u);
  EXPECT_EQ(at<uint64_t>(convert(1e19, "0x27F"), 12), 0x8000000000000000u);
  EXPECT_EQ(at<uint16_t>(convert(32767.5, "0x27F"), 20), 0x8000u);
  // The m32 store: nearest even whatever the rounding control; beyond the single range infinity.
  for (const char *cw : {"0x27F", "0x67F", "0xA7F", "0xE7F"}) {
    EXPECT_EQ(at<uint32_t>(convert(3.141592653589793, cw), 64), 0x40490FDBu) << cw;
    EXPECT_EQ(at<uint32_t>(convert(1e39, cw), 64), 0x7F800000u) << cw;
  }

  auto compare = [&](double a, double b) {
    std::vector<std::string> e = arg(a);
    for (const std::string &s : arg(b)) e.push_back(s);
    return x.translated("x87_compare", e);
  };
  // fcom ST(1): the condition bits at top 6 (two values loaded).
  EXPECT_EQ(at<uint16_t>(out_bytes(compare(kNan, 1.0)), 0), 0x3000u | 0x4500u);
  EXPECT_EQ(at<uint16_t>(out_bytes(compare(-0.0, 0.0)), 0), 0x3000u | 0x4000u);
  EXPECT_EQ(at<uint16_t>(out_bytes(compare(1.0, 2.0)), 0), 0x3000u | 0x0100u);
  // fcomp of a copy with top 5 before it: top 6 after the pop, ST(0) less (C0).
  EXPECT_EQ(at<uint16_t>(out_bytes(compare(1.0, 2.0)), 12), 0x3100u);
  // fucompp then fnstsw ax: all popped, the high half of EAX kept.
  EXPECT_EQ(at<uint32_t>(out_bytes(compare(1.0, 2.0)), 24), 0xABCD0100u);

  const std::pair<double, uint16_t> exams[] = {{-0.0, 0x4200}, {kInf, 0x0500}, {-kInf, 0x0700}, {kNan, 0x0100},
                                               {-kNan, 0x0300}, {4.9e-324, 0x0400}, {-1.5, 0x0600}};
  for (const auto &[v, cc] : exams) {
    std::vector<uint8_t> b = out_bytes(x.translated("x87_examine_fn", arg(v)));
    EXPECT_EQ(at<uint16_t>(b, 0), cc) << v;
    EXPECT_EQ(bits(at<double>(b, 8)), bits(v) ^ 0x8000000000000000u) << v;  // fchs flips the sign
    EXPECT_EQ(bits(at<double>(b, 16)), bits(v) & 0x7FFFFFFFFFFFFFFFu) << v;  // fabs clears it
  }

  std::vector<uint8_t> m80 = out_bytes(x.translated("x87_m80", {}));
  EXPECT_EQ(at<double>(m80, 0), 1.0);
  EXPECT_EQ(at<double>(m80, 8), -2.0);
  EXPECT_EQ(at<double>(m80, 16), kInf);
  EXPECT_TRUE(std::isnan(at<double>(m80, 24)) && std::signbit(at<double>(m80, 24)));
  EXPECT_EQ(bits(at<double>(m80, 32)), 25u);  // 1.5 * 2^-1070 and a sticky bit: rounded up once
  EXPECT_EQ(at<double>(m80, 40), kInf);

  // Eight pushes bring the top back to its start.
  std::vector<uint8_t> stack = out_bytes(x.translated("x87_stack", {}));
  EXPECT_EQ(at<uint16_t>(stack, 16), 0u);
  EXPECT_EQ(at<double>(stack, 24), 1.0);
  EXPECT_EQ(at<double>(stack, 32), 3.141592653589793);
}

// The runs of a routine over argument lists, native and translated, whose outputs must agree.
void expect_agreement(const X87 &x, const char *routine, const std::vector<std::vector<std::string>> &arg_lists) {
  for (const std::vector<std::string> &extra : arg_lists) {
    std::string what = routine;
    for (const std::string &s : extra) what += " " + s;
    ProgramRun n = x.native(routine, extra), t = x.translated(routine, extra);
    ASSERT_EQ(n.exit_code, 0) << what << ": " << n.err;
    ASSERT_EQ(t.exit_code, 0) << what << ": " << t.err;
    EXPECT_EQ(t.err.find("[UNIMPL]"), std::string::npos) << what << ": " << t.err;
    EXPECT_EQ(without_flags(n.out), without_flags(t.out)) << what;
  }
}

std::vector<std::string> args2(double a, double b) {
  std::vector<std::string> e = arg(a);
  for (const std::string &s : arg(b)) e.push_back(s);
  return e;
}

// The operations whose results are exact agree with the processor bit for bit: scaling,
// extraction, partial remainders, packed BCD, truncating stores, environment and state saves.
TEST(X87, ExactOperationsAgreeWithTheProcessor) {
  X87 x;
  ASSERT_TRUE(x.p.loaded);
  std::vector<std::vector<std::string>> exact;
  const std::pair<double, double> pairs[] = {
      {1.5, 2.9}, {1.5, -2.9}, {7.0, 2.0}, {-7.0, 2.0}, {7.0, -2.0}, {5.5, 1.5}, {10.0, 4.0}, {14.0, 4.0},
      {-14.0, 4.0}, {-4.0, 2.0}, {0.0, 3.0}, {-0.0, 3.0}, {5.0, kInf}, {1.0, 0.0}, {kInf, 1.0}, {kNan, 1.0},
      {1.0, kNan}, {1e300, 1e290}, {3.0 * 4.9e-324, 2.0 * 4.9e-324}, {123456.75, 0.1}, {1.5, -1074.5},
      {1.5, 3000.0}, {1.5, 1e10}, {1.5, -1e10}, {0.0, kInf}, {kInf, -kInf}, {-3.0, -kInf},
      {4.9e-324, 1.0}, {-1.7976931348623157e308, 1.7976931348623157e308}, {1.7976931348623157e308, 1e308}};
  // At single precision too: the precision control reaches none of these.
  for (const char *cw : {"0x27F", "0x07F"})
    for (const auto &[a, b] : pairs) {
      std::vector<std::string> e = args2(a, b);
      e.insert(e.end(), {"--fpu-cw", cw});
      exact.push_back(e);
    }
  expect_agreement(x, "x87_exact", exact);

  std::vector<std::vector<std::string>> bcd;
  const double stores[] = {0.0, -0.0, 2.5, -2.5, 0.5, -0.3, 0.7, 4305.0, -123456789012345678.0, 999999999999999872.0,
                           -999999999999999872.0, 1e18, -1e18, 999999999999999999.4, kNan, kInf, -kInf, 1e-300,
                           32767.9, -32768.9, 32768.0, -32769.0, 2147483647.9, -2147483648.9, 2147483648.0,
                           9.2233720368547748e18, -9.2233720368547758e18, 9.2233720368547758e18};
  for (const char *cw : {"0x27F", "0x67F", "0xA7F", "0xE7F"})
    for (double v : stores) {
      std::vector<std::string> e = arg(v);
      e.insert(e.end(), {"--arg", cw});
      bcd.push_back(e);
    }
  expect_agreement(x, "x87_bcd", bcd);
  for (const char *routine : {"x87_bcd_load", "x87_env", "x87_save_restore"}) expect_agreement(x, routine, {{}});
}

// The transcendental results are the C library's; their stack effects and the documented cases.
TEST(X87, TranscendentalsGiveTheLibraryResultsInPlace) {
  X87 x;
  ASSERT_TRUE(x.p.loaded);
  auto run = [&](double a, double b, const char *cw = "0x37F") {
    std::vector<std::string> e = args2(a, b);
    e.insert(e.end(), {"--fpu-cw", cw});
    ProgramRun t = x.translated("x87_transcend", e);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    return out_bytes(t);
  };
  // fsincos of 0: the cosine 1.0 in ST(0), the sine 0.0 below it.
  std::vector<uint8_t> zero = run(0.0, 1.0);
  EXPECT_EQ(at<double>(zero, 16), 1.0);
  EXPECT_EQ(bits(at<double>(zero, 24)), bits(0.0));
  EXPECT_EQ(bits(at<double>(zero, 0)), bits(0.0));
  EXPECT_EQ(at<double>(zero, 8), 1.0);
  // fptan pushes 1.0 above the tangent.
  EXPECT_EQ(at<double>(zero, 32), 1.0);
  EXPECT_EQ(bits(at<double>(zero, 40)), bits(0.0));
  EXPECT_EQ(at<double>(zero, 64), 0.0);  // 1 x log2(1 + 0)
  EXPECT_EQ(at<double>(zero, 72), 0.0);  // 2^0 - 1
  // fpatan of ST(1) = 1.0 over ST(0) = -1.0: the second quadrant.
  std::vector<uint8_t> quad = run(-1.0, 1.0);
  EXPECT_EQ(at<double>(quad, 48), 2.356194490192345);
  EXPECT_EQ(at<double>(quad, 72), -0.5);  // 2^-1 - 1
  EXPECT_TRUE(std::isnan(at<double>(quad, 56)));  // log2 of a negative number
  // fyl2x and fyl2xp1 multiply by ST(1); f2xm1 for any argument.
  std::vector<uint8_t> eight = run(8.0, 3.0);
  EXPECT_EQ(at<double>(eight, 56), 9.0);
  EXPECT_DOUBLE_EQ(at<double>(eight, 64), 3.0 * std::log2(9.0));
  EXPECT_EQ(at<double>(eight, 72), 255.0);
  EXPECT_DOUBLE_EQ(at<double>(eight, 48), std::atan2(3.0, 8.0));
  EXPECT_DOUBLE_EQ(at<double>(eight, 40), std::tan(8.0));
  // fyl2xp1 keeps a tiny argument's precision: log2(1 + 1e-20) is 1e-20 / ln 2, not 0.
  EXPECT_DOUBLE_EQ(at<double>(run(1e-20, 1.0), 64), 1e-20 * 1.4426950408889634);
  // Any magnitude: the library's reduction, not the processor's range limit.
  std::vector<uint8_t> big = run(1e22, 1.0);
  EXPECT_DOUBLE_EQ(at<double>(big, 0), -0.8522008497671888);
  EXPECT_DOUBLE_EQ(at<double>(big, 24), -0.8522008497671888);
  EXPECT_DOUBLE_EQ(at<double>(big, 16), at<double>(big, 8));
  // Never rounded to single precision: the library's doubles whatever the precision control.
  std::vector<uint8_t> single = run(0.5, 3.0, "0x07F");
  const double unrounded[] = {std::sin(0.5), std::cos(0.5), std::cos(0.5), std::sin(0.5), std::tan(0.5),
                              std::atan2(3.0, 0.5), std::log2(0.5) * 3.0, std::log1p(0.5) * 1.4426950408889634 * 3.0,
                              std::exp2(0.5) - 1.0};
  const size_t offsets[] = {0, 8, 16, 24, 40, 48, 56, 64, 72};
  for (size_t k = 0; k < std::size(offsets); ++k) EXPECT_EQ(bits(at<double>(single, offsets[k])), bits(unrounded[k])) << k;
  // The condition bits stay as a compare left them (top 6 after fsincos); fptan clears C2.
  EXPECT_EQ(at<uint16_t>(zero, 80), 0x3000u | 0x4500u);
  EXPECT_EQ(at<uint16_t>(zero, 82), 0x2800u | 0x4100u);
}

// The documented values of the exact operations, and the state layouts the translation writes.
TEST(X87, ExactOperationsHoldTheirExpectedValues) {
  X87 x;
  ASSERT_TRUE(x.p.loaded);
  auto exact = [&](double a, double b) { return out_bytes(x.translated("x87_exact", args2(a, b))); };
  EXPECT_EQ(at<double>(exact(1.5, 2.9), 0), 6.0);
  EXPECT_EQ(at<double>(exact(1.5, -2.9), 0), 0.375);
  // Counts beyond 32 bits saturate: overflow and underflow, not a scale by -2^31 either way.
  EXPECT_EQ(at<double>(exact(1.5, 1e10), 0), kInf);
  EXPECT_EQ(at<double>(exact(1.5, -1e10), 0), 0.0);
  EXPECT_TRUE(std::isnan(at<double>(exact(1.5, kNan), 0)));
  // fxtract: significand in ST(0), exponent below it.
  std::vector<uint8_t> e = exact(-24.0, 1.0);
  EXPECT_EQ(at<double>(e, 8), -1.5);
  EXPECT_EQ(at<double>(e, 16), 4.0);
  e = exact(0.0, 1.0);
  EXPECT_EQ(at<double>(e, 16), -kInf);
  // fprem truncates the quotient, fprem1 rounds it to even; C0 C3 C1 are its low bits, C2 clear.
  struct Rem {
    double a, b, rem, rem1;
    uint16_t cc, cc1;
  };
  const Rem rems[] = {{7.0, 2.0, 1.0, -1.0, 0x4200, 0x0100},    // quotients 3 and 4
                      {-7.0, 2.0, -1.0, 1.0, 0x4200, 0x0100},
                      {10.0, 4.0, 2.0, 2.0, 0x4000, 0x4000},    // 2.5: 2 either way
                      {14.0, 4.0, 2.0, -2.0, 0x4200, 0x0100},   // 3.5: 3 and 4
                      {29.0, 4.0, 1.0, 1.0, 0x4300, 0x4300},    // 7
                      {-4.0, 2.0, -0.0, -0.0, 0x4000, 0x4000}};
  for (const Rem &r : rems) {
    std::vector<uint8_t> b = exact(r.a, r.b);
    EXPECT_EQ(bits(at<double>(b, 32)), bits(r.rem)) << r.a << " " << r.b;
    EXPECT_EQ(bits(at<double>(b, 48)), bits(r.rem1)) << r.a << " " << r.b;
    EXPECT_EQ(at<uint16_t>(b, 24), 0x3000u | r.cc) << r.a << " " << r.b;
    EXPECT_EQ(at<uint16_t>(b, 40), 0x3000u | r.cc1) << r.a << " " << r.b;
  }
  // A reduction that takes the processor several steps completes in one.
  std::vector<uint8_t> far = exact(1e300, 3.0);
  EXPECT_EQ(at<double>(far, 32), std::fmod(1e300, 3.0));
  EXPECT_EQ(at<uint16_t>(far, 24) & 0x0400u, 0u);

  auto bcd = [&](double v, const char *cw) {
    std::vector<std::string> a = arg(v);
    a.insert(a.end(), {"--arg", cw});
    return out_bytes(x.translated("x87_bcd", a));
  };
  const std::vector<uint8_t> indefinite = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF};
  for (double v : {1e18, kNan, -kInf}) {
    std::vector<uint8_t> b = bcd(v, "0x27F");
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 10), indefinite) << v;
  }
  std::vector<uint8_t> b = bcd(-123456789012345678.0, "0x27F");  // the nearest double: ...680
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 10),
            (std::vector<uint8_t>{0x80, 0x56, 0x34, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0x80}));
  EXPECT_EQ(at<uint8_t>(bcd(2.5, "0x27F"), 0), 0x02);  // to nearest even
  EXPECT_EQ(at<uint8_t>(bcd(2.5, "0xA7F"), 0), 0x03);  // up
  // fisttp truncates whatever the rounding control; out of range gives the integer indefinite.
  b = bcd(-2.7, "0xA7F");
  EXPECT_EQ(at<int16_t>(b, 10), -2);
  EXPECT_EQ(at<int32_t>(b, 12), -2);
  EXPECT_EQ(at<int64_t>(b, 16), -2);
  b = bcd(32768.0, "0x27F");
  EXPECT_EQ(at<uint16_t>(b, 10), 0x8000u);
  EXPECT_EQ(at<int32_t>(b, 12), 32768);
  EXPECT_EQ(at<uint32_t>(bcd(kNan, "0x27F"), 12), 0x80000000u);
  EXPECT_EQ(at<uint64_t>(bcd(1e19, "0x27F"), 16), 0x8000000000000000u);

  std::vector<uint8_t> loads = out_bytes(x.translated("x87_bcd_load", {}));
  EXPECT_EQ(at<double>(loads, 0), -123456789012345678.0);
  EXPECT_EQ(at<double>(loads, 8), 1e18);
  EXPECT_EQ(at<double>(loads, 16), 4305.0);
  EXPECT_EQ(bits(at<double>(loads, 24)), bits(-0.0));

  // The environment: control word, status word with the top, tags by value class, the reserved
  // halves set; fnstenv masks every exception afterwards.
  std::vector<uint8_t> env = out_bytes(x.translated("x87_env", {}));
  EXPECT_EQ(at<uint32_t>(env, 0), 0xFFFF027Fu);
  EXPECT_EQ(at<uint32_t>(env, 4), 0xFFFF0100u);
  EXPECT_EQ(at<uint32_t>(env, 8), 0xFFFF4800u);  // R7 zero, R5 NaN, the rest valid
  EXPECT_EQ(at<uint32_t>(env, 24), 0xFFFF0000u);
  EXPECT_EQ(at<uint16_t>(env, 28), 0x0E7Fu);
  EXPECT_EQ(at<uint16_t>(env, 30), 0x5D00u);
  EXPECT_EQ(at<uint16_t>(env, 32), 0x037Fu);

  // fnsave: the stack in order as extended reals, then fninit's state; frstor brings the image
  // back under its own top.
  std::vector<uint8_t> save = out_bytes(x.translated("x87_save_restore", {}));
  EXPECT_EQ(at<uint16_t>(save, 4), 0x6800u);  // the image as changed before frstor
  EXPECT_EQ(at<uint64_t>(save, 38), 0x8000000000000000u);  // ST(1) = 1.0
  EXPECT_EQ(at<uint16_t>(save, 46), 0x3FFFu);
  EXPECT_EQ(at<uint16_t>(save, 108), 0x037Fu);
  EXPECT_EQ(at<uint16_t>(save, 110), 0u);
  EXPECT_EQ(at<uint16_t>(save, 112), 0x6800u);
  EXPECT_EQ(at<uint16_t>(save, 114), 0x027Fu);
  const double restored[8] = {1e300, 1.0, -2.5, 1.5, kNan, -0.0, 7 * 4.9e-324, 1e300};
  for (int i = 0; i < 8; ++i) {
    if (i == 4) continue;  // the NaN, by its bits below
    EXPECT_EQ(bits(at<double>(save, 116 + 8 * i)), bits(restored[i])) << i;
  }
  EXPECT_EQ(at<uint64_t>(save, 116 + 32), 0x7FF8000000000123u);
  EXPECT_EQ(at<uint16_t>(save, 180), 0x6800u);
}

X87 compiled_program() {
  X87 x{"x87_compiled", {{"out", 192}, {"out_int", 64}}, corpus_load("x87_compiled")};
  return x;
}

// Compiled code with the math library inlined: every x87 form it uses is translated, and where the
// results are exact they agree with the processor, at double and at single precision.
TEST(X87Compiled, ExactInlinedMathAgreesWithTheProcessor) {
  X87 x = compiled_program();
  ASSERT_TRUE(x.p.loaded);
  const std::pair<double, double> pairs[] = {
      {2.5, -3.5},   {-2.5, 3.5},   {7.0, 2.0},          {-7.25, 2.0},  {1e300, 3.0},  {123.0, 1e-3},
      {0.0, -0.0},   {-0.0, 0.0},   {kNan, 1.0},         {1.0, kNan},   {kInf, 2.0},   {-3.0, -kInf},
      {1.5, 1.5},    {0.75, -1e10}, {4.9e-324, 1024.0},  {-1e20, 0.5},  {2147483648.5, -2147483648.5},
      {9.3e18, 65536.75}};
  for (const char *cw : {"0x27F", "0x07F"}) {
    std::vector<std::vector<std::string>> runs;
    for (const auto &[a, b] : pairs) {
      std::vector<std::string> e = args2(a, b);
      e.insert(e.end(), {"--fpu-cw", cw});
      runs.push_back(e);
    }
    for (const char *routine : {"rounding", "remainders", "choices", "extended"}) expect_agreement(x, routine, runs);
  }
}

// The compiled transcendentals reach the library's values through fsin, fptan, fpatan, fyl2x,
// fyl2xp1, f2xm1 and fscale.
TEST(X87Compiled, InlinedTranscendentalsGiveTheLibraryValues) {
  X87 x = compiled_program();
  ASSERT_TRUE(x.p.loaded);
  for (const auto &[a, b] : {std::pair{0.5, 2.0}, {-0.75, 0.1}, {3.0, 1e6}, {1e-3, 7.5}, {-0.2, 0.9}}) {
    ProgramRun t = x.translated("transcendental", args2(a, b));
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(t.err.find("[UNIMPL]"), std::string::npos) << t.err;
    std::vector<uint8_t> o = out_bytes(t);
    const double expected[] = {std::sin(a),     std::cos(a),  std::tan(a),   std::atan2(b, a),
                               std::log(b),     std::log2(b), std::log10(b), std::log1p(a),
                               std::exp(a),     std::exp2(a), std::exp(a) * std::log(b), std::atan(a),
                               std::sin(b) + std::cos(b)};
    for (size_t i = 0; i < std::size(expected); ++i)
      EXPECT_NEAR(at<double>(o, 8 * i), expected[i], 4e-16 * std::max(1.0, std::fabs(expected[i]))) << a << " " << b << " #" << i;
  }
}

// A ninth push overwrites the oldest register, without any error (the processor would load the
// indefinite instead); values left in ST(0) reach the caller with the stack top.
TEST(X87, TheStackWrapsAndCarriesReturnValues) {
  X87 x;
  ASSERT_TRUE(x.p.loaded);
  ProgramRun t = x.translated("x87_status_top", [&] {
    std::vector<std::string> e = arg(-6.25);
    e.push_back("--st0");
    return e;
  }());
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_NE(t.out.find("eax 00003000\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("fpu-top 6 st0 " + std::string("C019000000000000") + "\n"), std::string::npos) << t.out;
  ProgramRun n = x.native("x87_status_top", [&] {
    std::vector<std::string> e = arg(-6.25);
    e.push_back("--st0");
    return e;
  }());
  EXPECT_EQ(without_flags(n.out), without_flags(t.out));
}

}  // namespace
