// Token walk over a shader-model-5 program: declarations are listed, instructions counted.
#include "dxbc_inventory.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct OpcodeName {
  uint32_t opcode;
  const char *name;
};

const OpcodeName kNames[] = {
    {0, "add"}, {1, "and"}, {2, "break"}, {3, "breakc"}, {4, "call"}, {5, "callc"}, {6, "case"}, {7, "continue"},
    {8, "continuec"}, {10, "default"}, {11, "deriv_rtx"}, {12, "deriv_rty"}, {13, "discard"}, {14, "div"},
    {15, "dp2"}, {16, "dp3"}, {17, "dp4"}, {18, "else"}, {21, "endif"}, {22, "endloop"}, {23, "endswitch"},
    {24, "eq"}, {25, "exp"}, {26, "frc"}, {27, "ftoi"}, {28, "ftou"}, {29, "ge"}, {30, "iadd"}, {31, "if"},
    {32, "ieq"}, {33, "ige"}, {34, "ilt"}, {35, "imad"}, {36, "imax"}, {37, "imin"}, {38, "imul"}, {39, "ine"},
    {40, "ineg"}, {41, "ishl"}, {42, "ishr"}, {43, "itof"}, {44, "label"}, {45, "ld"}, {46, "ld_ms"}, {47, "log"},
    {48, "loop"}, {49, "lt"}, {50, "mad"}, {51, "min"}, {52, "max"}, {53, "customdata"}, {54, "mov"},
    {55, "movc"}, {56, "mul"}, {57, "ne"}, {58, "nop"}, {59, "not"}, {60, "or"}, {61, "resinfo"}, {62, "ret"},
    {63, "retc"}, {64, "round_ne"}, {65, "round_ni"}, {66, "round_pi"}, {67, "round_z"}, {68, "rsq"},
    {69, "sample"}, {70, "sample_c"}, {71, "sample_c_lz"}, {72, "sample_l"}, {73, "sample_d"}, {74, "sample_b"},
    {75, "sqrt"}, {76, "switch"}, {77, "sincos"}, {78, "udiv"}, {79, "ult"}, {80, "uge"}, {81, "umul"},
    {82, "umad"}, {83, "umax"}, {84, "umin"}, {85, "ushr"}, {86, "utof"}, {87, "xor"}, {88, "dcl_resource"},
    {89, "dcl_constantbuffer"}, {90, "dcl_sampler"}, {91, "dcl_index_range"}, {95, "dcl_input"},
    {104, "dcl_temps"}, {105, "dcl_indexableTemp"}, {106, "dcl_globalFlags"}, {108, "lod"}, {109, "gather4"},
    {110, "sample_pos"}, {111, "sample_info"}, {121, "bufinfo"}, {122, "deriv_rtx_coarse"},
    {123, "deriv_rtx_fine"}, {124, "deriv_rty_coarse"}, {125, "deriv_rty_fine"}, {126, "gather4_c"},
    {127, "gather4_po"}, {128, "gather4_po_c"}, {129, "rcp"}, {130, "f32tof16"}, {131, "f16tof32"},
    {132, "uaddc"}, {133, "usubb"}, {134, "countbits"}, {135, "firstbit_hi"}, {136, "firstbit_lo"},
    {137, "firstbit_shi"}, {138, "ubfe"}, {139, "ibfe"}, {140, "bfi"}, {141, "bfrev"}, {142, "swapc"},
    {155, "dcl_thread_group"}, {156, "dcl_uav_typed"}, {157, "dcl_uav_raw"}, {158, "dcl_uav_structured"},
    {159, "dcl_tgsm_raw"}, {160, "dcl_tgsm_structured"}, {161, "dcl_resource_raw"},
    {162, "dcl_resource_structured"}, {163, "ld_uav_typed"}, {164, "store_uav_typed"}, {165, "ld_raw"},
    {166, "store_raw"}, {167, "ld_structured"}, {168, "store_structured"}, {169, "atomic_and"},
    {170, "atomic_or"}, {171, "atomic_xor"}, {172, "atomic_cmp_store"}, {173, "atomic_iadd"},
    {174, "atomic_imax"}, {175, "atomic_imin"}, {176, "atomic_umax"}, {177, "atomic_umin"},
    {178, "imm_atomic_alloc"}, {179, "imm_atomic_consume"}, {180, "imm_atomic_iadd"}, {181, "imm_atomic_and"},
    {182, "imm_atomic_or"}, {183, "imm_atomic_xor"}, {184, "imm_atomic_exch"}, {185, "imm_atomic_cmp_exch"},
    {186, "imm_atomic_imax"}, {187, "imm_atomic_imin"}, {188, "imm_atomic_umax"}, {189, "imm_atomic_umin"},
    {190, "sync"},
};

std::string name_of(uint32_t opcode) {
  for (const OpcodeName &n : kNames)
    if (n.opcode == opcode) return n.name;
  return "opcode " + std::to_string(opcode);
}

bool is_declaration(uint32_t opcode) {
  return (opcode >= 88 && opcode <= 106) || (opcode >= 143 && opcode <= 162);
}

uint32_t word(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

std::string dxbc_inventory(const uint8_t *bytes, size_t size) {
  if (size < 32 || memcmp(bytes, "DXBC", 4) != 0) return "error: not a DXBC container\n";
  uint32_t chunks = word(bytes + 28);
  const uint8_t *program = nullptr;
  size_t program_size = 0;
  for (uint64_t i = 0; i < chunks && 32 + 4 * i + 4 <= size; i++) {
    uint64_t at = word(bytes + 32 + 4 * i);
    if (at + 8 > size) continue;
    uint64_t chunk_size = word(bytes + at + 4);
    if ((!memcmp(bytes + at, "SHEX", 4) || !memcmp(bytes + at, "SHDR", 4)) && at + 8 + chunk_size <= size) {
      program = bytes + at + 8;
      program_size = (size_t)chunk_size;
    }
  }
  if (!program) return "error: no SHEX or SHDR chunk\n";
  std::vector<uint32_t> w(program_size / 4);
  for (size_t i = 0; i < w.size(); i++) w[i] = word(program + 4 * i);
  if (w.size() < 2) return "error: program shorter than its header\n";
  std::string out;
  uint32_t version = w[0];
  static const char *kinds[] = {"ps", "vs", "gs", "hs", "ds", "cs"};
  uint32_t kind = version >> 16;
  out += std::string(kind < 6 ? kinds[kind] : "?") + "_" + std::to_string((version >> 4) & 15) + "_" +
         std::to_string(version & 15) + "\n";
  size_t end = std::min<size_t>(w.size(), w[1]);
  std::map<std::string, uint32_t> counts;
  for (size_t c = 2; c < end;) {
    uint32_t opcode = w[c] & 0x7FF;
    size_t length = opcode == 53 && c + 1 < end ? w[c + 1] : (w[c] >> 24) & 0x7F;
    if (length == 0 || c + length > end) {
      out += "error: instruction at word " + std::to_string(c) + " has length " + std::to_string(length) + "\n";
      break;
    }
    if (is_declaration(opcode) || opcode == 53) {
      out += name_of(opcode);
      if (opcode == 53) out += " class " + std::to_string(w[c] >> 11) + ", " + std::to_string(length - 2) + " words";
      else
        for (size_t k = 0; k < length; k++) out += " " + hex(w[c + k]);
      out += "\n";
    } else {
      std::string name = name_of(opcode);
      if (w[c] & (1u << 13) && opcode != 190) name += "_sat";
      if (w[c] & 0x80000000u) name += " (extended)";
      counts[name]++;
    }
    c += length;
  }
  std::vector<std::pair<std::string, uint32_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
  for (const auto &[name, n] : sorted) out += "  " + std::to_string(n) + " " + name + "\n";
  return out;
}
