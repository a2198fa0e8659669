// The instruction texts of the untranslated-instruction reports, formatted from their encodings.
#include "recomp_decode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct TextCase {
  std::vector<uint8_t> bytes;
  const char *text;
};

const TextCase kReportTexts[] = {
    {{0xEC}, "in al, dx"},
    {{0xE5, 0x0B}, "in eax, 0xb"},
    {{0xEF}, "out dx, eax"},
    {{0xE6, 0x0B}, "out 0xb, al"},
    {{0x6D}, "insd dword ptr es:[edi], dx"},
    {{0x6E}, "outsb dx, byte ptr [esi]"},
    {{0x0F, 0x09}, "wbinvd"},
    {{0xFA}, "cli"},
    {{0xFB}, "sti"},
    {{0xF4}, "hlt"},
    {{0x9D}, "popfd"},
    {{0x9C}, "pushfd"},
    {{0xCF}, "iretd"},
    {{0x0F, 0x21, 0xC0}, "mov eax, dr0"},
    {{0x0F, 0x00, 0x9A, 0xF5, 0x0F, 0x00, 0xA6}, "ltr word ptr [edx - 0x59fff00b]"},
    {{0x0F, 0x00, 0xC5}, "sldt ebp"},
    {{0xC8, 0x1D, 0x00, 0x8A}, "enter 0x1d, -0x76"},
    {{0xC8, 0x83, 0x1F, 0x00}, "enter 0x1f83, 0"},
    {{0x9A, 0x99, 0x9B, 0x9B, 0x9C, 0x9B, 0x9D}, "lcall 0x9d9b, 0x9c9b9b99"},
    {{0xEA, 0x7B, 0x09, 0x00, 0xB6, 0x7C, 0x09}, "ljmp 0x97c:0xb600097b"},
    {{0xC5, 0x7B, 0x19}, "lds edi, ptr [ebx + 0x19]"},
    {{0x62, 0x01}, "bound eax, qword ptr [ecx]"},
    {{0x63, 0x64, 0x24, 0x64}, "arpl word ptr [esp + 0x64], sp"},
    {{0xD4, 0xB3}, "aam 0xb3"},
    {{0xCD, 0x07}, "int 7"},
    {{0xF1}, "int1"},
    {{0xCE}, "into"},
    {{0x0F, 0x90, 0x80, 0x8B, 0x44, 0x24, 0x08}, "seto byte ptr [eax + 0x824448b]"},
    {{0x0F, 0x37}, "getsec"},
    {{0x0F, 0x1B, 0x00}, "bndstx [eax], bnd0"},
};

TEST(InstructionText, ReportTextsFromTheirEncodings) {
  for (const TextCase &c : kReportTexts) {
    char text[128];
    recomp_format_bytes(c.bytes.data(), c.bytes.size(), 0x11000, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

// Texts the analysis dump prints for ordinary code: branch targets as addresses, scaled indexes,
// fs: operands, negative short immediates, prefixes.
const TextCase kOrdinaryTexts[] = {
    {{0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, "call 0x11000"},
    {{0xEB, 0xFE}, "jmp 0x11000"},
    {{0xFF, 0x24, 0x85, 0x00, 0x20, 0x01, 0x00}, "jmp dword ptr [eax*4 + 0x12000]"},
    {{0x64, 0xA1, 0x00, 0x00, 0x00, 0x00}, "mov eax, dword ptr fs:[0]"},
    {{0x83, 0xC4, 0xF0}, "add esp, -0x10"},
    {{0x83, 0xE4, 0xF0}, "and esp, 0xfffffff0"},
    {{0x6A, 0xFF}, "push -1"},
    {{0xF3, 0xA5}, "rep movsd dword ptr es:[edi], dword ptr [esi]"},
    {{0x8D, 0x44, 0x8B, 0x08}, "lea eax, [ebx + ecx*4 + 8]"},
    {{0xDD, 0x5D, 0xF8}, "fstp qword ptr [ebp - 8]"},
    {{0xCD, 0x2D}, "int 0x2d"},
    {{0x0F}, "(bad)"},
};

TEST(InstructionText, OrdinaryInstructions) {
  for (const TextCase &c : kOrdinaryTexts) {
    char text[128];
    recomp_format_bytes(c.bytes.data(), c.bytes.size(), 0x11000, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(InstructionText, TruncatesToTheBuffer) {
  const uint8_t bytes[] = {0x6D};
  char text[7];
  recomp_format_bytes(bytes, sizeof bytes, 0, text, sizeof text);
  EXPECT_STREQ(text, "insd d");
}

}  // namespace
