// A small assembler for shader-model-5 compute shaders in a DXBC container, for tests that need
// DXBC without a shader compiler: tokens built from operands and opcodes, then the container with
// its chunk table and the container's real checksum (a variant of MD5 over everything after it).
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace dxbc {

typedef std::vector<uint8_t> Bytes;

// ---- opcode numbers ----
enum Opcode : uint32_t {
  ADD = 0, AND = 1, BREAK = 2, BREAKC = 3, CASE = 6, DEFAULT = 10, DIV = 14, DP2 = 15, DP3 = 16, DP4 = 17, ELSE = 18,
  ENDIF = 21, ENDLOOP = 22, ENDSWITCH = 23, EQ = 24, FRC = 26, FTOI = 27, FTOU = 28, GE = 29, IADD = 30,
  IF = 31, IEQ = 32, IGE = 33, ILT = 34, IMAD = 35, IMAX = 36, IMIN = 37, INE = 39, INEG = 40, ISHL = 41,
  ISHR = 42, ITOF = 43, LD = 45, LOOP = 48, LT = 49, MAD = 50, MIN = 51, MAX = 52, CUSTOMDATA = 53, MOV = 54,
  MOVC = 55, MUL = 56, NE = 57, NOT = 59, OR = 60, RESINFO = 61, RET = 62, ROUND_NI = 65, RSQ = 68,
  SAMPLE_L = 72, SQRT = 75, SWITCH = 76, UDIV = 78, ULT = 79, UGE = 80, UMAX = 83, UMIN = 84, USHR = 85,
  UTOF = 86, XOR = 87, DCL_RESOURCE = 88, DCL_CONSTANT_BUFFER = 89, DCL_SAMPLER = 90, DCL_INPUT = 95,
  DCL_TEMPS = 104, DCL_INDEXABLE_TEMP = 105, DCL_GLOBAL_FLAGS = 106, GATHER4 = 109, RCP = 129, UBFE = 138,
  BFI = 140, DCL_THREAD_GROUP = 155, DCL_UAV_TYPED = 156, DCL_TGSM_RAW = 159, DCL_TGSM_STRUCTURED = 160,
  LD_RAW = 165, STORE_RAW = 166, LD_STRUCTURED = 167, STORE_STRUCTURED = 168, STORE_UAV_TYPED = 164,
  SYNC = 190,
};

// ---- operand types ----
enum OperandType : uint32_t {
  TEMP = 0, INDEXABLE_TEMP = 3, IMM32 = 4, SAMPLER = 6, RESOURCE = 7, CONSTANT_BUFFER = 8, ICB = 9, NULL_REG = 13,
  UAV = 30, TGSM = 31, THREAD_ID = 32, THREAD_GROUP_ID = 33, THREAD_ID_IN_GROUP = 34, THREAD_ID_IN_GROUP_FLAT = 36,
};

inline constexpr uint32_t SATURATE = 1u << 13;           // opcode control: clamp the result to [0, 1]
inline constexpr uint32_t TEST_NZ = 1u << 18;            // opcode control of if/breakc/movc tests
inline constexpr uint32_t SYNC_THREADS = 0x800;          // sync: wait for the group
inline constexpr uint32_t SYNC_TGSM = 0x1000;            // sync: group-shared memory
inline constexpr uint32_t RESINFO_UINT = 2u << 11;       // resinfo returns integers
inline constexpr uint32_t GLOBAL_REFACTORING = 1u << 11;  // dcl_globalFlags refactoringAllowed
enum ReturnType : uint32_t { RET_UNORM = 1, RET_SNORM = 2, RET_SINT = 3, RET_UINT = 4, RET_FLOAT = 5 };

// One operand: its tokens (the operand token, an optional modifier token, then its indices).
struct Operand {
  std::vector<uint32_t> tokens;

  // Component selection on a four-component operand: destination mask, source swizzle or one component.
  Operand mask(const char *xyzw) const {
    Operand o = *this;
    uint32_t m = 0;
    for (const char *c = xyzw; *c; c++) m |= 1u << (4 + comp(*c));
    o.tokens[0] = (o.tokens[0] & ~0xFFCu) | m;
    return o;
  }
  Operand swz(const char *s) const {  // "xy" repeats its last component: xyyy
    Operand o = *this;
    size_t n = strlen(s);
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v |= comp(s[i < n ? i : n - 1]) << (2 * i);
    o.tokens[0] = (o.tokens[0] & ~0xFFCu) | 1u << 2 | v << 4;
    return o;
  }
  Operand sel(char c) const {
    Operand o = *this;
    o.tokens[0] = (o.tokens[0] & ~0xFFCu) | 2u << 2 | comp(c) << 4;
    return o;
  }
  Operand neg() const { return modifier(1); }
  Operand abs() const { return modifier(2); }

  static uint32_t comp(char c) { return c == 'y' || c == 'g' ? 1 : c == 'z' || c == 'b' ? 2 : c == 'w' || c == 'a' ? 3 : 0; }
  Operand modifier(uint32_t m) const {
    Operand o = *this;
    o.tokens[0] |= 0x80000000u;
    o.tokens.insert(o.tokens.begin() + 1, 1u | m << 6);
    return o;
  }
};

// Operand token: components (0, 1 or 4), type, index dimension and index representations.
inline uint32_t operand_token(uint32_t components, uint32_t type, uint32_t dims, uint32_t rep0 = 0, uint32_t rep1 = 0) {
  uint32_t c = components == 0 ? 0 : components == 1 ? 1 : 2;
  uint32_t t = c | type << 12 | dims << 20 | rep0 << 22 | rep1 << 25;
  if (c == 2) t |= 1u << 2 | 0xE4u << 4;  // swizzle xyzw unless chosen otherwise
  return t;
}

inline Operand reg(uint32_t type, uint32_t index, uint32_t components = 4) {
  return {{operand_token(components, type, 1), index}};
}
inline Operand r(uint32_t i) { return reg(TEMP, i); }
inline Operand t(uint32_t i) { return reg(RESOURCE, i); }
inline Operand s(uint32_t i) { return reg(SAMPLER, i, 0); }
inline Operand u(uint32_t i) { return reg(UAV, i); }
inline Operand g(uint32_t i) { return reg(TGSM, i); }
inline Operand cb(uint32_t slot, uint32_t index) { return {{operand_token(4, CONSTANT_BUFFER, 2), slot, index}}; }
inline Operand null() { return {{operand_token(0, NULL_REG, 0)}}; }
inline Operand thread_id() { return {{operand_token(4, THREAD_ID, 0)}}; }
inline Operand group_id() { return {{operand_token(4, THREAD_GROUP_ID, 0)}}; }
inline Operand thread_in_group() { return {{operand_token(4, THREAD_ID_IN_GROUP, 0)}}; }
inline Operand thread_flat() { return {{operand_token(1, THREAD_ID_IN_GROUP_FLAT, 0)}}; }
inline Operand imm(uint32_t v) { return {{operand_token(1, IMM32, 0), v}}; }
inline Operand imm4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return {{operand_token(4, IMM32, 0), a, b, c, d}}; }
inline uint32_t f(float v) {
  uint32_t w;
  memcpy(&w, &v, 4);
  return w;
}
inline Operand immf(float v) { return imm(f(v)); }
inline Operand immf4(float a, float b, float c, float d) { return imm4(f(a), f(b), f(c), f(d)); }
// x#[relative + offset]: an indexable temporary addressed by a one-component temp.
inline Operand indexable(uint32_t x, const Operand &relative, uint32_t offset = 0) {
  Operand o{{operand_token(4, INDEXABLE_TEMP, 2, 0, 3), x, offset}};
  o.tokens.insert(o.tokens.end(), relative.tokens.begin(), relative.tokens.end());
  return o;
}
// icb[relative + offset]: the immediate constant buffer.
inline Operand icb(const Operand &relative, uint32_t offset = 0) {
  Operand o{{operand_token(4, ICB, 1, 3), offset}};
  o.tokens.insert(o.tokens.end(), relative.tokens.begin(), relative.tokens.end());
  return o;
}

// Extended opcode tokens of the shader-model-5 sampling instructions.
inline uint32_t ext_offsets(int u, int v) { return 1u | ((uint32_t)u & 15) << 9 | ((uint32_t)v & 15) << 13; }
inline uint32_t ext_dimension(uint32_t dim) { return 2u | dim << 6; }
inline uint32_t ext_return(uint32_t type) { return 3u | (type * 0x1111u) << 6; }

class Program {
 public:
  // An instruction: opcode, opcode controls, extended opcode tokens and operands.
  Program &op(uint32_t opcode, std::initializer_list<Operand> operands, uint32_t controls = 0,
              std::initializer_list<uint32_t> extended = {}) {
    std::vector<uint32_t> words;
    words.push_back(opcode | controls | (extended.size() ? 0x80000000u : 0));
    size_t k = 0;
    for (uint32_t e : extended) words.push_back(e | (++k < extended.size() ? 0x80000000u : 0));
    for (const Operand &o : operands) words.insert(words.end(), o.tokens.begin(), o.tokens.end());
    words[0] |= (uint32_t)words.size() << 24;
    body_.insert(body_.end(), words.begin(), words.end());
    return *this;
  }
  Program &raw(std::initializer_list<uint32_t> words) {
    body_.insert(body_.end(), words);
    return *this;
  }

  // ---- declarations, in the order a compiler writes them ----
  Program &dcl_global_flags(uint32_t flags = GLOBAL_REFACTORING) { return op(DCL_GLOBAL_FLAGS, {}, flags); }
  Program &dcl_constant_buffer(uint32_t slot, uint32_t vec4s) { return op(DCL_CONSTANT_BUFFER, {cb(slot, vec4s)}); }
  Program &dcl_sampler(uint32_t i) { return op(DCL_SAMPLER, {s(i)}); }
  Program &dcl_texture2d(uint32_t i, uint32_t ret = RET_FLOAT) {
    Operand o = reg(RESOURCE, i, 0);
    o.tokens.push_back(ret * 0x1111u);
    return op(DCL_RESOURCE, {o}, 3u << 11);
  }
  Program &dcl_uav_typed2d(uint32_t i, uint32_t ret = RET_FLOAT) {
    Operand o = reg(UAV, i, 0);
    o.tokens.push_back(ret * 0x1111u);
    return op(DCL_UAV_TYPED, {o}, 3u << 11);
  }
  Program &dcl_input(const Operand &o) { return op(DCL_INPUT, {o}); }
  Program &dcl_temps(uint32_t n) { return raw({DCL_TEMPS | 2u << 24, n}); }
  Program &dcl_indexable_temp(uint32_t x, uint32_t count, uint32_t components = 4) {
    return raw({DCL_INDEXABLE_TEMP | 4u << 24, x, count, components});
  }
  Program &dcl_tgsm_raw(uint32_t i, uint32_t bytes) {
    Operand o = reg(TGSM, i, 0);
    o.tokens.push_back(bytes);
    return op(DCL_TGSM_RAW, {o});
  }
  Program &dcl_tgsm_structured(uint32_t i, uint32_t stride, uint32_t count) {
    Operand o = reg(TGSM, i, 0);
    o.tokens.push_back(stride);
    o.tokens.push_back(count);
    return op(DCL_TGSM_STRUCTURED, {o});
  }
  Program &dcl_thread_group(uint32_t x, uint32_t y, uint32_t z) { return raw({DCL_THREAD_GROUP | 4u << 24, x, y, z}); }
  // The immediate constant buffer: vec4 rows of raw words.
  Program &dcl_immediate_constant_buffer(const std::vector<uint32_t> &words) {
    body_.push_back(CUSTOMDATA | 3u << 11);
    body_.push_back((uint32_t)words.size() + 2);
    body_.insert(body_.end(), words.begin(), words.end());
    return *this;
  }

  const std::vector<uint32_t> &body() const { return body_; }
  // The shader-model-5 compute program: version token, length, body.
  std::vector<uint32_t> tokens() const {
    std::vector<uint32_t> w{0x00050050u, (uint32_t)body_.size() + 2};
    w.insert(w.end(), body_.begin(), body_.end());
    return w;
  }

 private:
  std::vector<uint32_t> body_;
};

// ---- the container ----
struct Chunk {
  char fourcc[5];
  Bytes data;
};

void checksum(const uint8_t *data, size_t size, uint32_t out[4]);

inline void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A container of the chunks with the real checksum (or a wrong one when asked).
inline Bytes container(const std::vector<Chunk> &chunks, bool wrong_checksum = false) {
  Bytes b{'D', 'X', 'B', 'C'};
  b.resize(20);
  put32(b, 1);
  size_t total_at = b.size();
  put32(b, 0);
  put32(b, (uint32_t)chunks.size());
  size_t table = b.size();
  for (size_t i = 0; i < chunks.size(); i++) put32(b, 0);
  for (size_t i = 0; i < chunks.size(); i++) {
    uint32_t at = (uint32_t)b.size();
    memcpy(&b[table + 4 * i], &at, 4);
    b.insert(b.end(), chunks[i].fourcc, chunks[i].fourcc + 4);
    put32(b, (uint32_t)chunks[i].data.size());
    b.insert(b.end(), chunks[i].data.begin(), chunks[i].data.end());
  }
  uint32_t total = (uint32_t)b.size();
  memcpy(&b[total_at], &total, 4);
  uint32_t sum[4];
  checksum(b.data() + 20, b.size() - 20, sum);
  if (wrong_checksum) sum[0] ^= 1;
  memcpy(&b[4], sum, 16);
  return b;
}

inline Bytes words_bytes(const std::vector<uint32_t> &w) {
  Bytes b(w.size() * 4);
  if (!b.empty()) memcpy(b.data(), w.data(), b.size());
  return b;
}

// A compute shader's container: empty input and output signatures and the SHEX chunk.
inline Bytes shader(const Program &p, bool wrong_checksum = false) {
  Bytes signature;
  put32(signature, 0);  // no elements
  put32(signature, 8);  // elements would start here
  return container({{"ISGN", signature}, {"OSGN", signature}, {"SHEX", words_bytes(p.tokens())}}, wrong_checksum);
}

// ---- the checksum: MD5's rounds with the container's own padding of the last block ----
namespace md5 {
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
inline void block(uint32_t h[4], const uint8_t *p) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int sh[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
  uint32_t m[16];
  for (int i = 0; i < 16; i++) m[i] = (uint32_t)p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | (uint32_t)p[4 * i + 3] << 24;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; i++) {
    uint32_t fv;
    int gi;
    if (i < 16) fv = (b & c) | (~b & d), gi = i;
    else if (i < 32) fv = (d & b) | (~d & c), gi = (5 * i + 1) % 16;
    else if (i < 48) fv = b ^ c ^ d, gi = (3 * i + 5) % 16;
    else fv = c ^ (b | ~d), gi = (7 * i) % 16;
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + rotl(a + fv + k[i] + m[gi], sh[(i / 16) * 4 + i % 4]);
    a = tmp;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d;
}
}  // namespace md5

// The last block holds the bit count in its first word and (bits >> 2) | 1 in its last word, with
// the remaining bytes and the 0x80 marker between; when they do not fit beside the two counts,
// they get a block of their own first.
inline void checksum(const uint8_t *data, size_t size, uint32_t out[4]) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  size_t full = size / 64 * 64;
  for (size_t at = 0; at < full; at += 64) md5::block(h, data + at);
  size_t left = size - full;
  uint32_t bits = (uint32_t)(size * 8), tail = (bits >> 2) | 1;
  uint8_t last[64] = {};
  if (left < 56) {
    memcpy(last, &bits, 4);
    memcpy(last + 4, data + full, left);
    last[4 + left] = 0x80;
  } else {
    uint8_t first[64] = {};
    memcpy(first, data + full, left);
    first[left] = 0x80;
    md5::block(h, first);
    memcpy(last, &bits, 4);
  }
  memcpy(last + 60, &tail, 4);
  md5::block(h, last);
  memcpy(out, h, 16);
}

}  // namespace dxbc
