// Guest instruction decoding: Zydis in 32-bit legacy mode, one instruction at a time.
#pragma once
#include <Zydis/Zydis.h>
#include <cstddef>
#include <cstdint>

struct RecompDecoded {
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};

// ---- decoding ----
// Decodes one instruction from at most `size` bytes; false when the bytes are no valid instruction.
bool recomp_decode(const uint8_t *bytes, size_t size, RecompDecoded *out);

// ---- instruction text ----
// Lower-case Intel text of a decoded instruction at guest address `address`, as the untranslated-
// instruction reports print it ("in eax, 0xb", "ljmp 0x97c:0xb600097b"). Always NUL-terminated.
void recomp_format(const RecompDecoded &d, uint32_t address, char *out, size_t size);
// Decodes and formats; writes "(bad)" when the bytes do not decode.
void recomp_format_bytes(const uint8_t *bytes, size_t size, uint32_t address, char *out, size_t out_size);
