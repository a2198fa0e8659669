// NV2A vertex programs: decoding, export to the GPU form, the CPU interpreter and its worker pool.
// A program is decoded once by vsh_load_program; the interpreter and the renderer read the result.
#pragma once
#include <cstdint>

// Register-file rows shared by the prepared form, the GPU words and the interpreters.
constexpr int VSH_ROW_R12 = 12;      // r12, which is also oPos
constexpr int VSH_ROW_INPUT0 = 13;   // v0..v15 in rows 13..28
constexpr int VSH_ROW_ZERO = 29;     // always reads as zeros
constexpr int VSH_ROWS = 30;
constexpr int VSH_NO_ROW = 255;      // no write
constexpr int VSH_MAX_INSTRUCTIONS = 136;
constexpr int VSH_CONSTANTS = 192;
constexpr uint32_t VSH_HEADER = 0x2078;  // low half of a program's first token

// Output registers (o0..o15) the rest of the system reads.
enum { VSH_O_POS = 0, VSH_O_D0 = 3, VSH_O_D1 = 4, VSH_O_FOG = 5, VSH_O_PTS = 6, VSH_O_B0 = 7, VSH_O_T0 = 9 };

enum VshMacOp {
  VSH_MAC_NOP, VSH_MAC_MOV, VSH_MAC_MUL, VSH_MAC_ADD, VSH_MAC_MAD, VSH_MAC_DP3, VSH_MAC_DPH,
  VSH_MAC_DP4, VSH_MAC_DST, VSH_MAC_MIN, VSH_MAC_MAX, VSH_MAC_SLT, VSH_MAC_SGE, VSH_MAC_ARL,
};
enum VshIluOp { VSH_ILU_NOP, VSH_ILU_MOV, VSH_ILU_RCP, VSH_ILU_RCC, VSH_ILU_RSQ, VSH_ILU_EXP, VSH_ILU_LOG, VSH_ILU_LIT };
// Operand muxes of the microcode.
enum { VSH_MUX_ZERO = 0, VSH_MUX_TEMP = 1, VSH_MUX_INPUT = 2, VSH_MUX_CONST = 3 };
// Output kinds of a prepared instruction.
enum { VSH_OUT_NONE = 0, VSH_OUT_ROW = 1, VSH_OUT_REGISTER = 2, VSH_OUT_CONSTANT = 3 };

struct VshDecodedOperand {
  uint8_t mux;
  uint8_t reg;
  uint8_t negate;
  uint8_t swizzle[4];  // source component of x, y, z, w (0 x .. 3 w)
};

// The microcode split into fields.
struct VshDecodedInstruction {
  uint8_t mac_op, ilu_op, mac_mask, ilu_mask, out_mask;
  uint8_t out_reg;       // the MAC temporary register
  uint8_t ilu_reg;       // 1 when the MAC is active, else out_reg
  uint8_t out_bank;      // 1 output register, 0 constant
  uint8_t out_from_ilu, a0_relative, const_index, input_reg;
  uint8_t operands_used; // bit 1 A, 2 B, 4 C
  uint8_t out_address;
  VshDecodedOperand operand[3];  // A, B, C
};

struct VshOperand {
  uint8_t row;           // register-file row (0 for a constant)
  uint8_t is_constant;
  uint8_t swizzle_kind;  // 1 identity, 2 broadcast, 0 other
  uint8_t negate;
  uint8_t swizzle[4];
  uint8_t lane[4];       // row * 4 + swizzle component
};

// The per-vertex form: rows resolved, 255 for no write.
struct VshPreparedInstruction {
  uint8_t mac_op, ilu_op, operands_used, a0_relative, const_index;
  uint8_t mac_row, ilu_row, mac_mask, ilu_mask, out_mask, out_from_ilu;
  uint8_t o_kind, o_index;
  VshOperand operand[3];
};

// What the renderer's shaders read: eight words an instruction.
struct VshGpuInstruction {
  uint32_t word[8];
};

struct VshAttribute {
  uint8_t stream;
  uint8_t type;     // D3DVSDT type byte
  uint16_t offset;  // byte offset within the stream's vertex
  uint8_t present;  // the type has a non-zero size
};

struct VertexProgram {
  uint32_t instruction_count;
  uint32_t microcode[VSH_MAX_INSTRUCTIONS][4];
  VshDecodedInstruction decoded[VSH_MAX_INSTRUCTIONS];
  VshPreparedInstruction prepared[VSH_MAX_INSTRUCTIONS];
  VshAttribute attributes[16];
  uint16_t inputs_read;          // bit r: some used operand reads v r
  uint8_t constants_read[24];    // 192 bits; all set when a constant is read relative to a0
  uint8_t writes_constants;
  int32_t gpu_index;             // the renderer's program index, -1 after loading
};

static_assert(sizeof(VshOperand) == 12 && sizeof(VshDecodedInstruction) == 35 &&
              sizeof(VshPreparedInstruction) == 49 && sizeof(VshGpuInstruction) == 32,
              "instruction forms are byte records");

// ---- decoding ----
// Decodes a program (header token then four words an instruction) and its declaration
// (null for none). False when the header or the token count is not acceptable.
bool vsh_load_program(VertexProgram *program, const uint32_t *function, uint32_t token_count,
                      const uint32_t *declaration, uint32_t declaration_count);
// Writes instruction_count GPU instructions. False, writing nothing, when the program writes constants.
bool vsh_export_program(const VertexProgram *program, VshGpuInstruction *out);
// Size in bytes of a D3DVSDT type (0: absent).
uint32_t vsh_type_size(uint32_t type);
// One input attribute of D3DVSDT `type` at `bytes` (little-endian, unaligned) as four floats.
void kvr_vsh_fetch(uint32_t type, const uint8_t *bytes, float out[4]);

// ---- interpreter ----
// Reads the check switch and builds the tables; done by the first vsh_load_program, safe to repeat.
void vsh_init(void);
// One vertex: inputs v0..v15, constants c0..c191 (written by a program that writes constants).
void vsh_run_vertex(const VertexProgram *program, const float inputs[16][4], float constants[192][4],
                    float outputs[16][4]);
// Four vertices: lane i reads inputs[i] and writes outputs[i].
void vsh_run_vertex4(const VertexProgram *program, const float inputs[4][16][4], float constants[192][4],
                     float outputs[4][16][4]);
// Makes runs on the calling thread take the traced reference path (a log line per instruction).
void vsh_set_trace(bool on);
// True when KVR_VSH_CHECK's value turns the check on (leading decimal digits not 0).
bool vsh_check_switch_value(const char *value);

// ---- the individual paths (the entry points above choose among them) ----
void vsh_run_reference(const VertexProgram *program, const float inputs[16][4], float constants[192][4],
                       float outputs[16][4], bool trace);
void vsh_run_fast(const VertexProgram *program, const float inputs[16][4], float constants[192][4],
                  float outputs[16][4]);
void vsh_run_lanes4(const VertexProgram *program, const float inputs[4][16][4], const float constants[192][4],
                    float outputs[4][16][4]);
// True when two output arrays agree bit for bit (any NaN equals any NaN).
bool vsh_outputs_match(const float a[16][4], const float b[16][4]);

// ---- program output back to clip space ----
// Undoes the viewport transform of an NV2A program's oPos: ((p - offset) / scale) * p.w per x, y, z,
// w kept. A scale component of 0 is taken as 1.
void vsh_clip_from_screen(const float opos[4], const float scale[3], const float offset[3], float clip[4]);

// ---- bad-vertex diagnostic (KVR_VSH_BAD) ----
// Sets the budget of reported vertices (0 off); vsh_init reads KVR_VSH_BAD into it.
void vsh_bad_set_budget(int budget);
// Reports a vertex whose position is far outside the viewport (|clip x / w| > 50) or has a NaN w:
// the position, the declared inputs and a traced rerun, while the budget lasts. True when reported.
bool vsh_bad_vertex_check(const VertexProgram *program, uint32_t handle, uint32_t vertex,
                          const float inputs[16][4], float constants[192][4], const float outputs[16][4],
                          const float scale[3], const float offset[3], uint64_t frame);

// ---- worker pool ----
typedef void (*VshWorkFunction)(void *user, uint32_t first, uint32_t end);
// Runs fn over items 0..total-1 in chunks on the kvr_vsh workers and the caller; returns when done.
// Inline in one call when total < minimum, chunk >= total or chunk is 0. One job at a time.
void vsh_parallel_for(uint32_t total, uint32_t chunk, uint32_t minimum, VshWorkFunction fn, void *user);
// The vertex-program form: chunk 64, minimum 256.
void vsh_run_parallel(uint32_t total, VshWorkFunction fn, void *user);
// Worker threads for a machine with `cores` logical cores: cores - 2, clamped to 0..15.
int vsh_worker_count_for_cores(int cores);
// Uses `count` workers (0..15) from now on in place of the core-count rule, starting any missing;
// negative returns to the rule. Not while a job runs. Returns the count now in use.
int vsh_pool_force_workers(int count);
// Worker threads in use (after the pool started), or -1 before.
int vsh_pool_worker_count(void);
