// Emission: the analysed program as C++ source files that keep the runtime's contract (src/guest).
//
// Output of one program: "<prefix>_NNN.cpp" files of at most 250 translated functions each (fewer
// where their text would pass `file_bytes`), in ascending guest-address order; "<prefix>_dispatch.cpp" with the dispatch table, the table of
// hooked translations, the ret stubs and the image digest; "<prefix>.h" with every prototype;
// "<prefix>.cmake", a manifest that sets <PREFIX>_SOURCES. Equal inputs give byte-identical files.
#pragma once
#include "recomp_analysis.h"

#include <string>
#include <vector>

struct RecompEmitOptions {
  int program = 0;                 // template argument of the dispatch and icall calls (0 kavo, 1 ts1)
  std::string prefix = "recomp";   // file and manifest name prefix (a C identifier)
  uint32_t functions_per_file = 250;
  // A file closes before the function that would take its translations past this many bytes of
  // text (0: no limit), which bounds the compiler's memory per file; with `file_count` pinned the
  // limit grows where that many files could not hold the program otherwise.
  uint64_t file_bytes = 1u << 20;
  uint32_t file_count = 0;         // non-zero: exactly this many function files (empty ones padded)
  // Each return hands the flags (bit 31 set: no producer on this path) and the EBP the guest
  // would leave to recomp_at_return (the
  // differential tests compare them with native runs; a program build never sets it).
  bool flags_at_return = false;
  // Hook and probe names whose list entries were left out (recomp_leave_out_missing): declared in
  // the header like the others, called by nothing.
  std::vector<std::string> left_out_names;
};

struct RecompEmitFile {
  std::string name;  // file name without a folder
  std::string text;
};

// ---- emission ----
// All files of one program; false with one line of reason (file_count too small, bad prefix).
bool recomp_emit(const RecompInput &in, const RecompAnalysis &a, const RecompEmitOptions &options,
                 std::vector<RecompEmitFile> *out, std::string *error);
// The C++ name of the host function a direct transfer to `va` reaches in program `program`: the
// program's copy of the hook ("NAME<program>"), the ret stub or "sub_%08X"; empty when the address
// has none. A hooked address never names its hooked translation.
std::string recomp_direct_target(const RecompInput &in, const RecompAnalysis &a, int program, uint32_t va);
