// Zydis set up once for the guest's 32-bit protected mode; MPX on so bndstx and friends decode.
#include "recomp_decode.h"

static const ZydisDecoder *decoder_get() {
  static ZydisDecoder decoder;
  static bool ready = [] {
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MPX, ZYAN_TRUE);
    return true;
  }();
  (void)ready;
  return &decoder;
}

bool recomp_decode(const uint8_t *bytes, size_t size, RecompDecoded *out) {
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(decoder_get(), bytes, size, &out->insn, out->operands));
}
