// The reference renderer's vertex-program interpreter: the loaders of the program and constant
// methods, one vertex run through the uploaded NV2A program, and the listing of each distinct
// program with RECOMP_VSH_DUMP set. It works on the program words and constants of Nv2aState.
#pragma once
#include <cstddef>
#include <cstdint>

#include "debug/nv2a.h"

enum : uint32_t { NV2A_VSH_DUMPS_MAX = 16 };

// The fields of one instruction.
struct Nv2aVshInstruction {
  uint32_t mac, ilu, input, const_index;
  uint32_t negate[3], swizzle[3], source[3], temp[3];  // A, B, C
  uint32_t final, relative, out_from_ilu, out_address, out_is_output, out_mask, ilu_mask, temp_index, mac_mask;
};

void xbox_VshDecode(const uint32_t words[4], Nv2aVshInstruction *out);
const char *xbox_VshMacName(uint32_t op);  // "nop" .. "mac15"
const char *xbox_VshIluName(uint32_t op);  // "nop" .. "lit"

void xbox_VshLoadProgramWord(uint32_t value);   // 0x0B00..0x0B7C
void xbox_VshLoadConstantWord(uint32_t value);  // 0x0B80..0x0BFC
void xbox_VshSetProgramLoad(uint32_t slot);     // 0x1E9C
void xbox_VshSetProgramStart(uint32_t slot);    // 0x1EA0
void xbox_VshSetConstantLoad(uint32_t slot);    // 0x1EA4
void xbox_VshSetWriteEnable(uint32_t value);    // 0x1E98
void xbox_VshSetConstantComponent(uint32_t index, uint32_t component, uint32_t bits);
Nv2aVec4 xbox_VshConstant(uint32_t index);  // constant 0 for an index past the last
// One vertex from inputs v0..v15; false when the program starts past slot 135 or runs past it.
bool xbox_VshRun(const float inputs[16][4], Nv2aOutVertex *out);
// The FNV-1a-32 hash of the words from slot through its FINAL instruction (or slot 135).
uint32_t xbox_VshProgramHash(uint32_t slot);
void xbox_VshDumpProgram(uint32_t first_slot);
void xbox_VshFormatOperand(char *text, size_t size, const Nv2aVshInstruction &insn, int operand);
void xbox_VshResetForTest(void);  // forgets the dumped programs and re-reads RECOMP_VSH_DUMP
