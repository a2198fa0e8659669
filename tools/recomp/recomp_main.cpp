// tools/recomp: reads a guest executable's sections and writes what the analysis found.
//   recomp --program KEY --game-dir DIR | --xbe FILE | (--section VA FILE | --code-section VA FILE)...
//          --entry VA [--thunk VA]
//          [--hooks FILE] [--probes FILE] [--seeds FILE] [--frame-routines FILE] [--no-return FILE]
//          [--lists-may-miss]
//          --dump-analysis [OUT] [--with-code]
//          | --emit DIR [--prefix NAME] [--program-index N] [--files N] [--flags-at-return]
#include "recomp_analysis.h"
#include "recomp_emit.h"

#include "guest/program_table.h"
#include "guest/xbe.h"
#include "host/fs.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The whole file; false when it cannot be read (the reason in SDL_GetError).
bool read_file(const char *path, std::string *out) {
  size_t size = 0;
  void *data = host_load_file(path, &size);
  if (!data) return false;
  out->assign(static_cast<const char *>(data), size);
  SDL_free(data);
  return true;
}

// read_file for an input: a failure is reported with its reason.
bool read_input(const char *path, std::string *out) {
  if (read_file(path, out)) return true;
  std::fprintf(stderr, "recomp: cannot read %s: %s\n", path, SDL_GetError());
  return false;
}

// Writes an output whole through the host's atomic save (an interrupted run leaves no partial
// file); a failure is reported with its reason.
bool write_output(const char *path, const std::string &text) {
  if (host_save_file(path, text.data(), text.size())) return true;
  std::fprintf(stderr, "recomp: cannot write %s: %s\n", path, SDL_GetError());
  return false;
}

bool parse_u32(const char *s, uint32_t *out) {
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (!*s || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int usage(const char *why) {
  std::fprintf(stderr, "recomp: %s\n", why);
  std::fprintf(stderr,
               "usage: recomp --program KEY --game-dir DIR | --xbe FILE\n"
               "              | (--section VA FILE | --code-section VA FILE)... --entry VA [--thunk VA]\n"
               "              [--hooks FILE] [--probes FILE] [--seeds FILE] [--frame-routines FILE]\n"
               "              [--no-return FILE] [--lists-may-miss] --dump-analysis [OUT] [--with-code]\n"
               "              | --emit DIR [--prefix NAME] [--program-index N] [--files N] [--flags-at-return]\n");
  return 2;
}

bool load_list(const char *path, bool need_name, std::vector<RecompNamedAddress> *out) {
  std::string text, error;
  if (!read_input(path, &text)) return false;
  if (!recomp_parse_list(text, path, need_name, out, &error)) {
    std::fprintf(stderr, "recomp: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool load_xbe(const char *path, RecompInput *in) {
  std::string bytes, error;
  if (!read_input(path, &bytes)) return false;
  std::vector<uint8_t> file(bytes.begin(), bytes.end());
  static XbeInfo info;
  if (!recomp_load_xbe(file, in, &info, &error)) {
    std::fprintf(stderr, "recomp: %s: %s\n", path, error.c_str());
    return false;
  }
  return true;
}

bool load_addresses(const char *path, std::vector<uint32_t> *out) {
  std::vector<RecompNamedAddress> list;
  if (!load_list(path, false, &list)) return false;
  for (const RecompNamedAddress &a : list) out->push_back(a.address);
  return true;
}

// Writes each generated file whose text changed (unchanged files keep their time, so a build
// recompiles only what differs).
int write_emitted(const RecompInput &in, const RecompAnalysis &analysis, const RecompEmitOptions &emit,
                  const char *dir) {
  std::vector<RecompEmitFile> files;
  std::string error;
  if (!recomp_emit(in, analysis, emit, &files, &error)) {
    std::fprintf(stderr, "recomp: %s\n", error.c_str());
    return 1;
  }
  // The analysis warnings beside the generated files (empty when there are none), and their
  // counts on stdout when there are any.
  files.push_back({emit.prefix + "_warnings.txt", recomp_warning_list(analysis)});
  for (const RecompEmitFile &f : files) {
    std::string path = std::string(dir) + "/" + f.name, old;
    if (read_file(path.c_str(), &old) && old == f.text) continue;
    if (!write_output(path.c_str(), f.text)) return 1;
  }
  if (!analysis.warnings.empty())
    std::printf("recomp: %s: %s (listed in %s/%s)\n", emit.prefix.c_str(), recomp_warning_summary(analysis).c_str(), dir,
                files.back().name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  RecompInput in{};
  bool have_entry = false, dump = false, with_code = false, have_hooks = false, have_probes = false;
  bool lists_may_miss = false;
  const char *program = nullptr, *game_dir = nullptr;
  const char *dump_path = nullptr, *emit_dir = nullptr;
  RecompEmitOptions emit;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    auto value = [&](int k) -> const char * { return i + k < argc ? argv[i + k] : nullptr; };
    if (!std::strcmp(a, "--section") || !std::strcmp(a, "--code-section")) {
      RecompSection s{};
      std::string bytes;
      if (!value(2) || !parse_u32(value(1), &s.vaddr)) return usage("--section needs an address and a file");
      if (!read_input(value(2), &bytes)) return 1;
      s.bytes.assign(bytes.begin(), bytes.end());
      s.vsize = static_cast<uint32_t>(s.bytes.size());
      s.executable = !std::strcmp(a, "--code-section");
      in.sections.push_back(std::move(s));
      i += 2;
    } else if (!std::strcmp(a, "--xbe")) {
      if (!value(1)) return usage("--xbe needs a file");
      if (!load_xbe(value(1), &in)) return 1;
      have_entry = true;
      ++i;
    } else if (!std::strcmp(a, "--program") || !std::strcmp(a, "--game-dir")) {
      if (!value(1)) return usage("--program needs a key and --game-dir a folder");
      (a[2] == 'p' ? program : game_dir) = argv[++i];
    } else if (!std::strcmp(a, "--entry") || !std::strcmp(a, "--thunk")) {
      uint32_t v;
      if (!value(1) || !parse_u32(value(1), &v)) return usage("--entry and --thunk need an address");
      if (a[2] == 'e') {
        in.entry = v;
        have_entry = true;
      } else {
        in.kernel_thunk = v;
      }
      ++i;
    } else if (!std::strcmp(a, "--hooks") || !std::strcmp(a, "--probes")) {
      if (!value(1)) return usage("a list option needs a file");
      if (!load_list(value(1), true, a[2] == 'h' ? &in.hooks : &in.probes)) return 1;
      (a[2] == 'h' ? have_hooks : have_probes) = true;
      ++i;
    } else if (!std::strcmp(a, "--seeds") || !std::strcmp(a, "--frame-routines") || !std::strcmp(a, "--no-return")) {
      if (!value(1)) return usage("a list option needs a file");
      std::vector<uint32_t> *list = a[2] == 's' ? &in.seeds : a[2] == 'f' ? &in.frame_routines : &in.no_return;
      if (!load_addresses(value(1), list)) return 1;
      ++i;
    } else if (!std::strcmp(a, "--emit") || !std::strcmp(a, "--prefix")) {
      if (!value(1)) return usage("--emit needs a folder and --prefix a name");
      if (a[2] == 'e') emit_dir = argv[++i];
      else emit.prefix = argv[++i];
    } else if (!std::strcmp(a, "--program-index") || !std::strcmp(a, "--files")) {
      uint32_t v;
      if (!value(1) || !parse_u32(value(1), &v)) return usage("--program-index and --files need a number");
      if (a[3] == 'r') {
        if (v > 1) return usage("--program-index is 0 or 1");
        emit.program = static_cast<int>(v);
      } else {
        emit.file_count = v;
      }
      ++i;
    } else if (!std::strcmp(a, "--flags-at-return")) {
      emit.flags_at_return = true;
    } else if (!std::strcmp(a, "--lists-may-miss")) {
      lists_may_miss = true;
    } else if (!std::strcmp(a, "--with-code")) {
      with_code = true;
    } else if (!std::strcmp(a, "--dump-analysis")) {
      dump = true;
      if (value(1) && value(1)[0] != '-') dump_path = argv[++i];
    } else {
      return usage("unknown argument");
    }
  }
  if (program) {
    // A built-in program: its executable from the game folder, its hook and probe lists.
    int index = program_find(program);
    if (index < 0) {
      std::fprintf(stderr, "recomp: unknown program %s (kavo or ts1)\n", program);
      return 2;
    }
    if (!game_dir) return usage("--program needs --game-dir");
    char path[4096];
    if (!host_find_entry(game_dir, program_executable(index), path, sizeof path)) {
      std::fprintf(stderr, "recomp: no %s in %s\n", program_executable(index), game_dir);
      return 1;
    }
    if (!load_xbe(path, &in)) return 1;
    have_entry = true;
    std::string lists = std::string(KVR_RECOMP_LISTS_DIR) + "/" + program_key(index);
    if (!have_hooks && !load_list((lists + ".hooks").c_str(), true, &in.hooks)) return 1;
    if (!have_probes && !load_list((lists + ".probes").c_str(), true, &in.probes)) return 1;
  }
  if (in.sections.empty() || !have_entry) return usage("sections and an entry point are needed");
  if (!dump && !emit_dir) return usage("nothing to do: give --dump-analysis or --emit");
  if (program && emit_dir) emit.program = program_find(program);
  if (lists_may_miss) {
    // A test executable holds only some of the program's code: entries elsewhere are left out.
    std::vector<std::string> notes;
    recomp_leave_out_missing(&in, &notes, &emit.left_out_names);
    for (const std::string &n : notes) std::fprintf(stderr, "recomp: note: %s\n", n.c_str());
  }
  RecompAnalysis analysis;
  std::string error;
  if (!recomp_analyze(in, &analysis, &error)) {
    std::fprintf(stderr, "recomp: %s\n", error.c_str());
    return 1;
  }
  if (emit_dir) return write_emitted(in, analysis, emit, emit_dir);
  std::string text = with_code ? recomp_dump_analysis_with_code(in, analysis) : recomp_dump_analysis(in, analysis);
  if (!dump_path) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  return write_output(dump_path, text) ? 0 : 1;
}
