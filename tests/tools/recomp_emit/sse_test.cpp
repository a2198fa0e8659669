// SSE translations: the routines of sse_cases.asm and the float code of the C corpus run natively
// (mxcsr 0x1F80, or the word a routine loads itself) and translated, and must agree; where the
// emulation deliberately differs from the processor (exact reciprocals, the pair conversions'
// rounding, unaligned movaps) the translated results are checked against their expected values.
#include "corpus_runs.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

std::string hex(uint64_t v) { return runner_hex(v); }
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kDenormMin = std::numeric_limits<float>::denorm_min();

// Stack arguments: floats by their bits, integers as they are.
struct Args {
  std::vector<std::string> v;
  Args &f(float x) { return u(bits(x)); }
  Args &u(uint32_t x) {
    v.insert(v.end(), {"--arg", hex(x)});
    return *this;
  }
};

using Program = CorpusRuns;

// The cases program with its `out` window dumped.
struct Cases : Program {
  Cases() : Program("sse_cases") {}
  std::vector<std::string> with_out(const Args &a) const {
    std::vector<std::string> e = a.v;
    e.insert(e.end(), {"--dump", hex(corpus_symbol(p, "out")), "512"});
    return e;
  }
};

// Native and translated output must agree; the flags line too, unless the translated run had no
// flag producer on its returning path.
void expect_same(const Program &prog, const std::string &routine, const std::vector<std::string> &extra,
                 bool flags_known = false, std::vector<std::string> skip = {}) {
  std::string what = prog.program + " " + routine;
  for (const std::string &s : extra) what += " " + s;
  ProgramRun n = prog.native(routine, extra), t = prog.translated(routine, extra);
  ASSERT_EQ(n.exit_code, 0) << what << ": " << n.err;
  ASSERT_EQ(t.exit_code, 0) << what << ": " << t.err;
  EXPECT_EQ(t.err.find("[UNIMPL]"), std::string::npos) << what << ": " << t.err;
  bool unknown = t.out.find("flags unknown\n") != std::string::npos;
  if (flags_known) {
    EXPECT_FALSE(unknown) << what;
  }
  if (unknown) skip.insert(skip.end(), {"cf", "flags"});
  EXPECT_EQ(output_without(n.out, skip), output_without(t.out, skip)) << what;
}

std::vector<uint8_t> out_bytes(const ProgramRun &r) { return runner_window(r.out); }

uint32_t u32_at(const std::vector<uint8_t> &b, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Four dwords of the window at offset.
std::vector<uint32_t> lanes_at(const std::vector<uint8_t> &b, size_t offset) {
  return {u32_at(b, offset), u32_at(b, offset + 4), u32_at(b, offset + 8), u32_at(b, offset + 12)};
}

// A register's value from the runner's output ("eax 0000002A").
uint32_t reg(const ProgramRun &r, const char *name) {
  size_t at = r.out.find(std::string(name) + " ");
  return at == std::string::npos ? 0xDEADBEEFu : static_cast<uint32_t>(std::stoul(r.out.substr(at + 4, 8), nullptr, 16));
}

const uint32_t kFill[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};

TEST(Sse, TranslationsAgreeWithTheProcessor) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  const uint32_t snan = 0x7F800001, nan2 = 0xFFC12345;
  float f_snan, f_nan2;
  std::memcpy(&f_snan, &snan, 4);
  std::memcpy(&f_nan2, &nan2, 4);
  // Scalar pairs: NaNs in either operand (two payloads, a signalling one), signed zeros, infinities,
  // denormals, overflow and underflow.
  const std::pair<float, float> pairs[] = {
      {1.0f, 3.0f},   {2.5f, -0.75f},  {kNan, 1.0f},   {1.0f, kNan},   {f_snan, f_nan2},
      {1.0f, f_snan}, {0.0f, -0.0f},   {-0.0f, 0.0f},  {kInf, kInf},   {kInf, -kInf},
      {7.0f, 0.0f},   {-4.0f, 2.0f},   {5.0f, 5.0f},   {-2.0f, 0.5f},  {kDenormMin, 1.17549435e-38f},
      {1e30f, 1e30f}, {3e-39f, 1e10f}};
  for (const auto &[a, b] : pairs) expect_same(c, "sse_scalar", c.with_out(Args().f(a).f(b)));
  for (const auto &[a, b] : pairs) expect_same(c, "sse_compare", c.with_out(Args().f(a).f(b)), true);

  // Packed: fixed lanes, then random lanes mixing specials and arbitrary bit patterns.
  const float specials[] = {kNan, f_nan2, f_snan, kInf, -kInf, 0.0f, -0.0f, kDenormMin, -1.17549435e-38f, 1.0f, 4.0f, -2.5f, 3e38f};
  std::vector<std::array<float, 8>> vectors = {
      {1.0f, kNan, -0.0f, kInf, 3.0f, 2.0f, 0.0f, kInf},
      {2.5f, -1.0f, kDenormMin, 1e38f, -0.75f, f_nan2, 1e-38f, 10.0f},
      {4.0f, 16.0f, -2.0f, 0.0f, 4.0f, -0.0f, 0.25f, kDenormMin},
  };
  std::mt19937 rng(20261219);
  for (int i = 0; i < 12; ++i) {
    std::array<float, 8> v;
    for (float &x : v) {
      uint32_t r = rng();
      std::memcpy(&x, &r, 4);
      if (rng() % 3 == 0) x = specials[rng() % (sizeof specials / sizeof specials[0])];
    }
    vectors.push_back(v);
  }
  for (const std::array<float, 8> &v : vectors) {
    Args a;
    for (float x : v) a.f(x);
    expect_same(c, "sse_packed", c.with_out(a));
  }

  // Scalar conversions under each rounding field, loaded by the routine itself.
  const float converts[] = {2.5f, 3.5f, -2.5f, -0.5f, 0.5f, -1.9f, 1.5f, -1.5f, -0.0f, -0.4f, kDenormMin, -kDenormMin,
                            kNan, kInf, -kInf, 2147483648.0f, -2147483648.0f, -2147483904.0f, 2147483520.0f, 123456.79f};
  for (uint32_t mxcsr : {0x1F80u, 0x3F80u, 0x5F80u, 0x7F80u})
    for (float v : converts) expect_same(c, "sse_convert", Args().f(v).u(mxcsr).v);

  // The pair conversions and cvtsi2ss round as the processor does at 0x1F80.
  struct Pair {
    float f0, f1;
    uint32_t i;
  };
  const Pair pair_runs[] = {{2.5f, 3.5f, 7}, {kNan, -1.7f, 0x7FFFFFFF}, {3e9f, -3e9f, 16777217},
                            {-0.5f, 0.5f, 0x80000000u}, {kInf, kDenormMin, 0xFFFFFFFBu}, {-2147483648.0f, 1.5f, 0}};
  for (const Pair &p : pair_runs) expect_same(c, "sse_pairs", c.with_out(Args().f(p.f0).f(p.f1).u(p.i).u(0x1F80)));

  expect_same(c, "sse_moves", c.with_out(Args()));
}

TEST(Sse, ResultsHoldTheirExpectedValues) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  // cvtss2si (register and memory forms) and cvttss2si under the loaded rounding field.
  struct Convert {
    float in;
    uint32_t mxcsr;
    int32_t rounded, truncated;
  };
  const Convert converts[] = {
      {2.5f, 0x1F80, 2, 2},           {3.5f, 0x1F80, 4, 3},          {-2.5f, 0x1F80, -2, -2},
      {-0.5f, 0x3F80, -1, 0},         {-1.9f, 0x1F80, -2, -1},       {-0.0f, 0x1F80, 0, 0},
      {-0.4f, 0x1F80, 0, 0},          {kDenormMin, 0x1F80, 0, 0},    {kDenormMin, 0x5F80, 1, 0},
      {kNan, 0x1F80, INT32_MIN, INT32_MIN}, {kInf, 0x1F80, INT32_MIN, INT32_MIN}, {-kInf, 0x7F80, INT32_MIN, INT32_MIN},
      {2147483648.0f, 0x1F80, INT32_MIN, INT32_MIN}, {-2147483904.0f, 0x1F80, INT32_MIN, INT32_MIN},
      {-2147483648.0f, 0x1F80, INT32_MIN, INT32_MIN}, {2147483520.0f, 0x3F80, 2147483520, 2147483520},
  };
  for (const Convert &v : converts) {
    ProgramRun t = c.translated("sse_convert", Args().f(v.in).u(v.mxcsr).v);
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(static_cast<int32_t>(reg(t, "eax")), v.rounded) << v.in << " " << hex(v.mxcsr);
    EXPECT_EQ(static_cast<int32_t>(reg(t, "ecx")), v.rounded) << v.in << " " << hex(v.mxcsr);
    EXPECT_EQ(static_cast<int32_t>(reg(t, "ebx")), v.truncated) << v.in << " " << hex(v.mxcsr);
    EXPECT_EQ(static_cast<int32_t>(reg(t, "edx")), v.truncated) << v.in << " " << hex(v.mxcsr);
    EXPECT_EQ(reg(t, "esi"), v.mxcsr) << "stmxcsr stores the word ldmxcsr loaded";
  }

  // The pair conversions round to nearest even whatever the guest's rounding field (the
  // processor would follow it); a NaN lane gives the indefinite, read back as -2^31.
  for (uint32_t mxcsr : {0x1F80u, 0x3F80u, 0x5F80u, 0x7F80u}) {
    std::vector<uint8_t> b = out_bytes(c.translated("sse_pairs", c.with_out(Args().f(2.5f).f(3.5f).u(7).u(mxcsr))));
    EXPECT_EQ(lanes_at(b, 0), (std::vector<uint32_t>{bits(2.0f), bits(4.0f), kFill[2], kFill[3]})) << hex(mxcsr);
    EXPECT_EQ(lanes_at(b, 16), (std::vector<uint32_t>{bits(2.0f), bits(3.0f), kFill[2], kFill[3]})) << hex(mxcsr);
    EXPECT_EQ(lanes_at(b, 80), lanes_at(b, 0)) << "cvtps2pi from memory, " << hex(mxcsr);
    EXPECT_EQ(lanes_at(b, 96), lanes_at(b, 16)) << "cvttps2pi from memory, " << hex(mxcsr);
  }
  std::vector<uint8_t> pairs = out_bytes(c.translated("sse_pairs", c.with_out(Args().f(-1.7f).f(kNan).u(7).u(0x1F80))));
  EXPECT_EQ(u32_at(pairs, 16), bits(-1.0f));
  EXPECT_EQ(u32_at(pairs, 20), bits(-2147483648.0f));
  EXPECT_EQ(lanes_at(pairs, 32), (std::vector<uint32_t>{bits(7.0f), bits(-3.0f), kFill[2], kFill[3]}));  // cvtpi2ps m64
  EXPECT_EQ(lanes_at(pairs, 48), (std::vector<uint32_t>{bits(7.0f), kFill[1], kFill[2], kFill[3]}));  // cvtsi2ss m32

  // Scalar operations write lane 0 only; maxss with a NaN destination and minss of +0 and -0
  // return the source.
  auto scalar = [&](float a, float b) { return out_bytes(c.translated("sse_scalar", c.with_out(Args().f(a).f(b)))); };
  std::vector<uint8_t> s = scalar(kNan, 1.0f);
  EXPECT_EQ(lanes_at(s, 0), (std::vector<uint32_t>{bits(1.0f), 0, 0, 0})) << "movss from memory clears lanes 1 to 3";
  for (size_t offset = 16; offset <= 352; offset += 16) {
    std::vector<uint32_t> l = lanes_at(s, offset);
    EXPECT_EQ(std::vector<uint32_t>(l.begin() + 1, l.end()), (std::vector<uint32_t>{kFill[1], kFill[2], kFill[3]}))
        << offset;
  }
  EXPECT_EQ(u32_at(s, 96), bits(1.0f)) << "maxss of a NaN destination";
  EXPECT_EQ(u32_at(s, 208), bits(1.0f)) << "maxss of a NaN destination, memory source";
  s = scalar(0.0f, -0.0f);
  EXPECT_EQ(u32_at(s, 80), 0x80000000u) << "minss of +0 and -0";
  EXPECT_EQ(u32_at(s, 96), 0x80000000u) << "maxss of +0 and -0";
  EXPECT_EQ(u32_at(s, 112), 0x80000000u) << "sqrtss of -0";
  EXPECT_EQ(u32_at(s, 368), 0u);
  EXPECT_EQ(u32_at(s, 372), 0u) << "movss m32 stores lane 0";
  EXPECT_EQ(u32_at(s, 376), 0u);

  // Shuffles: a register with itself and 0x1B reverses it; 0x44 gives {a0, a1, b0, b1}.
  Args a;
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f}) a.f(x);
  std::vector<uint8_t> p = out_bytes(c.translated("sse_packed", c.with_out(a)));
  EXPECT_EQ(lanes_at(p, 416), (std::vector<uint32_t>{bits(4.0f), bits(3.0f), bits(2.0f), bits(1.0f)}));
  EXPECT_EQ(lanes_at(p, 256), (std::vector<uint32_t>{bits(1.0f), bits(2.0f), bits(5.0f), bits(6.0f)}));
  EXPECT_EQ(lanes_at(p, 480), (std::vector<uint32_t>{0, 0, 0, 0})) << "xorps of a register with itself";

  // Moves: stmxcsr stores 0x1F80 (rounding field nearest); movhps keeps lanes 0 and 1.
  ProgramRun m = c.translated("sse_moves", c.with_out(Args()));
  std::vector<uint8_t> mv = out_bytes(m);
  EXPECT_EQ(u32_at(mv, 0), 0x1F80u);
  EXPECT_EQ(reg(m, "eax"), 0u);
  EXPECT_EQ(lanes_at(mv, 16), (std::vector<uint32_t>{bits(1.0f), 0, 0, 0}));
  EXPECT_EQ(lanes_at(mv, 32), (std::vector<uint32_t>{bits(1.0f), kFill[1], kFill[2], kFill[3]}));
  EXPECT_EQ(lanes_at(mv, 48), (std::vector<uint32_t>{kFill[0], kFill[1], 0x55555555, 0x66666666}));
  EXPECT_EQ(lanes_at(mv, 64), (std::vector<uint32_t>{0x77777777, 0x88888888, 0x55555555, 0x66666666}));

  // movaps at addresses that are not multiples of 16 loads and stores the 16 bytes there.
  std::vector<uint8_t> u = out_bytes(c.translated("sse_unaligned", c.with_out(Args())));
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(u[3 + k], k + 1) << k;
    EXPECT_EQ(u[21 + k], k + 1) << k;
  }
  EXPECT_EQ(u[2], 0);
  EXPECT_EQ(u[19], 0);
}

// rsqrt and rcp are exactly rounded quotients, not the processor's approximations.
TEST(Sse, ReciprocalsAreExactlyRounded) {
  Cases c;
  ASSERT_TRUE(c.p.loaded);
  std::vector<uint8_t> r = out_bytes(c.translated("sse_reciprocal", c.with_out(Args().f(4.0f).f(0.0f).f(-2.0f).f(3.0f))));
  const uint32_t rsqrt3 = bits(1.0f / std::sqrt(3.0f)), third = 0x3EAAAAABu;
  for (size_t offset : {0, 96}) {  // register and memory sources
    std::vector<uint32_t> l = lanes_at(r, offset);
    EXPECT_EQ(l[0], bits(0.5f));
    EXPECT_EQ(l[1], 0x7F800000u);
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(l[2])));
    EXPECT_EQ(l[3], rsqrt3);
  }
  for (size_t offset : {16, 112})
    EXPECT_EQ(lanes_at(r, offset), (std::vector<uint32_t>{bits(0.25f), 0x7F800000u, bits(-0.5f), third}));
  for (size_t offset : {32, 64})
    EXPECT_EQ(lanes_at(r, offset), (std::vector<uint32_t>{bits(0.5f), kFill[1], kFill[2], kFill[3]}));
  for (size_t offset : {48, 80})
    EXPECT_EQ(lanes_at(r, offset), (std::vector<uint32_t>{bits(0.25f), kFill[1], kFill[2], kFill[3]}));
  // Negative zero and infinity: 1/sqrt(-0) is -infinity, 1/infinity is +0.
  r = out_bytes(c.translated("sse_reciprocal", c.with_out(Args().f(-0.0f).f(kInf).f(1e-45f).f(kNan))));
  EXPECT_EQ(lanes_at(r, 0)[0], 0xFF800000u);
  EXPECT_EQ(lanes_at(r, 0)[1], 0u);
  EXPECT_EQ(lanes_at(r, 16)[0], 0xFF800000u);
  EXPECT_EQ(lanes_at(r, 16)[1], 0u);
  EXPECT_EQ(lanes_at(r, 16)[2], 0x7F800000u) << "1 / the smallest denormal overflows";
  EXPECT_EQ(lanes_at(r, 16)[3], 0x7FC00000u) << "a NaN lane passes quieted";
}

// The C corpus's float code, built for x87 and for SSE, translated against native runs.
TEST(Sse, CompiledFloatCodeAgreesWithNativeRuns) {
  for (const char *name : {"compiled_sse", "compiled_fp", "compiled_nofp"}) {
    Program prog(name);
    ASSERT_TRUE(prog.p.loaded) << name;
    // x87 at double precision, as emulated; the x87 stack's top and ST(0) where a float returns.
    auto with = [&](Args a, bool returns_float = false) {
      std::vector<std::string> e = {"--fpu-cw", "0x27F"};
      if (returns_float) e.push_back("--st0");
      e.insert(e.end(), a.v.begin(), a.v.end());
      return e;
    };
    const std::pair<float, float> orders[] = {{1.0f, 2.0f}, {2.0f, 1.0f}, {1.5f, 1.5f}, {kNan, 1.0f}, {-0.0f, 0.0f}, {-kInf, kNan}};
    for (const auto &[a, b] : orders) expect_same(prog, "float_order", with(Args().f(a).f(b)));
    for (float v : {2.5f, -1.9f, 0.4f, 3e9f, -2147483648.0f, kNan, -kInf})
      expect_same(prog, "float_to_int", with(Args().f(v)));
    for (uint32_t v : {7u, 0x80000000u, 16777217u, 0xFFFFFFFFu}) expect_same(prog, "int_to_float", with(Args().u(v), true));
    const float clamps[][3] = {{3.0f, 0.0f, 4.0f}, {kNan, 0.0f, 4.0f}, {-1.0f, 0.0f, 4.0f}, {5.0f, 0.0f, 4.0f}, {0.1f, 0.0f, 0.3f}};
    // The x87 builds leave fnstsw's word in EAX, whose exception flags the emulation never sets.
    std::vector<std::string> status = std::strcmp(name, "compiled_sse") ? std::vector<std::string>{"eax"} : std::vector<std::string>{};
    for (const auto &v : clamps) expect_same(prog, "clamp_scale", with(Args().f(v[0]).f(v[1]).f(v[2]), true), false, status);
    uint32_t results = corpus_symbol(prog.p, "results");
    std::vector<std::string> e = with(Args().u(results).f(1.0f / 3.0f));
    const float lanes[4] = {0.1f, -7.25f, kInf, 1e-40f};
    for (int k = 0; k < 4; ++k) e.insert(e.end(), {"--poke", hex(results + 4 * k), hex(bits(lanes[k]))});
    e.insert(e.end(), {"--dump", hex(results), "16"});
    expect_same(prog, "scale4", e);
  }
}

}  // namespace
