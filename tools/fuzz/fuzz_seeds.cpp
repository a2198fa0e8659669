// Writes the starting inputs of every fuzz target, one folder per target: fuzz_seeds ROOT
// (ROOT/fuzz_parse_xbe/, ROOT/fuzz_settings/...). scripts/fuzz.sh starts its corpora from them and
// the tests run each target over them.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aix_writer.h"
#include "framegen/shader_pack.h"
#include "present_vert.h"
#include "support/pushbuffer_builder.h"
#include "support/standin_pack.h"
#include "support/vsh_asm.h"
#include "xbe_writer.h"
#include "xdvdfs_writer.h"

namespace {

typedef std::vector<uint8_t> Bytes;
std::string root;

void save(const std::string &target, const std::string &name, const Bytes &bytes) {
  std::filesystem::create_directories(root + "/" + target);
  std::ofstream out(root + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

void save_text(const std::string &target, const std::string &name, const std::string &text) {
  save(target, name, Bytes(text.begin(), text.end()));
}

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool executables() {
  std::string error;
  XbeWriterInput game = xbe_writer_sample_game();
  Bytes xbe;
  if (!xbe_write(game, &xbe, &error)) return false;
  save("fuzz_parse_xbe", "sample.xbe", xbe);
  game.debug_keys = true;
  game.sections.resize(2);
  game.kernel_thunk_address = 0;
  if (!xbe_write(game, &xbe, &error)) return false;
  save("fuzz_parse_xbe", "debug.xbe", xbe);
  return true;
}

bool discs() {
  // The walk: a root table at sector 33 with a folder whose table follows at sector 34.
  Bytes sub = xdvdfs_build_table({{"intro.bik", 0, 40, 100}, {"level1.dat", 0, 41, 5}});
  Bytes table = xdvdfs_build_table(
      {{"default.xbe", 0, 36, 4096}, {"media", XDVDFS_WRITER_FOLDER, 34, (uint32_t)sub.size()}, {"empty.dat", 0, 0, 0}});
  Bytes input = {(uint8_t)table.size(), (uint8_t)(table.size() >> 8)};
  input.insert(input.end(), table.begin(), table.end());
  input.insert(input.end(), sub.begin(), sub.end());
  save("fuzz_xdvdfs_walk", "tree.bin", input);

  // The probe and the copy: a small whole image from its volume descriptor on, placed by the first byte.
  XdvdfsWriterInput disc;
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 1);
  disc.files.push_back({"default.xbe", Bytes(600, 'x')});
  disc.files.push_back({"media/intro.bik", data});
  disc.files.push_back({"empty.dat", {}});
  disc.folders.push_back("saves");
  std::string path = root + "/disc.tmp", error;
  if (!xdvdfs_write_image(disc, path, &error)) return false;
  Bytes image = read_file(path);
  std::filesystem::remove(path);
  if (image.size() <= 0x10000) return false;
  for (uint8_t place : {0, 1, 4}) {
    Bytes seed = {place};
    seed.insert(seed.end(), image.begin() + 0x10000, image.end());
    save("fuzz_xdvdfs_image", "disc-at-" + std::to_string(place), seed);
  }
  return true;
}

void paths() {
  // Guest paths: the first byte says whether a save slot is set, links come before the path.
  save_text("fuzz_translate_path", "disc", std::string("\001D:\\media\\movies\\intro.xmv"));
  save_text("fuzz_translate_path", "link", std::string("\001E=\\Device\\Harddisk0\\Partition1\nE:\\UDATA\\a"));
  save_text("fuzz_translate_path", "escape", std::string("\000\\Device\\Harddisk0\\Partition3\\tmp\\..\\x", 38));
  save_text("fuzz_translate_path", "image", std::string("\000\\Device\\Harddisk0\\Partition2", 29));
}

void settings_files() {
  save_text("fuzz_settings", "full.ini",
            "# Kavo Recomp settings\ngame_dir=/games/Tessarin Kavo\nrender_scale=1.5\nmsaa=4\naspect=16:9\n"
            "fit=zoom\nmovie_fit=bars\nhud_edges=1\nmaster_volume=80\nanisotropy=16\nbloom=low\nlsfg_multiplier=2\n"
            "lsfg_dll=/opt/Lossless.dll\nvsync=fast\nframe_rate=30\nshadows=low\nwindow=10,20,1280,720\n"
            "mouse_aim=2\nmouse_speed=150\ntouch_buttons=always\ngpu_driver=lavapipe\npicture_gamma=120\n"
            "audio_3d=headphones\nsave_slot=2\nkey_a=Space\npad_a=a\nmouse_a=left\nkey_start=Return\npad_lt=lefttrigger\n");
  save_text("fuzz_settings", "odd.ini",
            "; comment\r\nrender_scale = 2\r\nrender_scale=nan\r\nmsaa=-7\r\naspect=stretch\r\nwindow=1,x,3\r\n"
            "anisotropy=99999999999\r\nshadows=original\r\nkey_zz=Space\r\nmouse_b=x9\r\n=\r\nno equals\r\n");
  save_text("fuzz_bindings", "bindings.txt",
            "key_a=Space\npad_b=b\nmouse_x=right\npad_lt=lefttrigger\npad_rt=righttrigger\nkey_start=Return\n"
            "key_up=Up\npad_back=back\nmouse_white=x2\nkey_black=-\npad_y=-\n");
}

void input_scripts() {
  save_text("fuzz_input_script", "presses.txt", "120:start:10,200:a:1,0:lsu:60,30:lsr:5,40:black:2");
  save_text("fuzz_input_script", "broken.txt", "5:a:3,x,6:abcdefgh:1");
  save_text("fuzz_input_script", "huge.txt", "18446744073709551615:b:18446744073709551615,0:lsz:99999999999999999999");
}

void launch_pages() {
  Bytes page(4096, 0);
  page[0] = 2;
  const uint32_t title = 0x4A4B0031;
  memcpy(&page[4], &title, 4);
  const char *path = "\\Device\\CdRom0\\ts1.xbe";
  memcpy(&page[8], path, strlen(path));
  save("fuzz_launch_data", "page.bin", page);
  save("fuzz_launch_data", "short.bin", Bytes(page.begin(), page.begin() + 100));
}

void lists() {
  save_text("fuzz_recomp_lists", "hooks", std::string("\001# hooks\n0x00011000 D3D_Create\n0x0002AD9A Other_2  # why\n"));
  save_text("fuzz_recomp_lists", "probes", std::string("\000\n  0x11000\n0X12345 name\n", 26));
}

void vertex_programs() {
  AsmInsn mov;
  mov.mac = 1;
  mov.a = asm_v();
  mov.input = 0;
  mov.out_mask = asm_mask("xyzw");
  mov.out_address = 0;
  AsmInsn mad;
  mad.mac = 4;
  mad.a = asm_v("xyzw");
  mad.b = asm_c("xxxx");
  mad.c = asm_r(1, "wzyx", true);
  mad.const_index = 96;
  mad.input = 3;
  mad.mac_mask = asm_mask("xy");
  mad.mac_reg = 2;
  mad.ilu = 2;
  mad.ilu_mask = asm_mask("w");
  mad.out_mask = asm_mask("xyz");
  mad.out_address = 9;
  AsmInsn write_constant = mov;
  write_constant.out_bank = 0;
  write_constant.out_address = 5;
  struct {
    const char *name;
    std::vector<AsmInsn> insns;
    std::vector<uint32_t> declaration;
  } programs[] = {
      {"mov", {mov}, {}},
      {"mad-rcp", {mad, mov}, {0x20000000, 0x40120000, 0x40220001, 0xFFFFFFFF}},
      {"writes-constant", {write_constant, mov}, {}},
  };
  for (auto &p : programs) {
    std::vector<uint32_t> words = asm_program(p.insns);
    Bytes seed;
    put32(seed, (uint32_t)p.declaration.size());
    for (uint32_t w : p.declaration) put32(seed, w);
    for (uint32_t w : words) put32(seed, w);
    save("fuzz_vsh_decode", p.name, seed);
  }
}

void textures() {
  // One seed per pick: the first byte's table row (30: a code outside the table), 8 x 8, 3 levels.
  for (uint8_t pick = 0; pick <= 30; pick++) {
    Bytes seed = {pick};
    put32(seed, 3u << 16 | 3u << 20 | 3u << 24);
    bool linear = (pick >= 11 && pick <= 22) || (pick >= 27 && pick <= 29);
    put32(seed, linear ? (7u | 7u << 12 | 0u << 24) : 0u);  // the linear rows: 8 x 8, pitch 64
    for (int i = 0; i < 600; i++) seed.push_back((uint8_t)(i * 37 + pick));
    save("fuzz_texture_decode", "format-" + std::to_string(pick), seed);
  }
  Bytes huge = {0x86};  // the large sizes the FORMAT word allows: DXT5 (row 10) at 32768 x 32768
  put32(huge, 1u << 16 | 15u << 20 | 15u << 24);
  put32(huge, 0);
  save("fuzz_texture_decode", "huge", huge);
}

void sound() {
  for (uint8_t format = 0; format < 3; format++)
    for (uint8_t mode = 0; mode < 4; mode++) {
      Bytes seed = {format, (uint8_t)(mode & 1), 0, 0x40, 0x3E, (uint8_t)(mode >> 1 | (mode & 1) << 1),
                    0x20, 0x00, 0x40, 0x00, 0x00, 0x03};
      for (int i = 0; i < 2 * 36 * 3 + 5; i++) seed.push_back((uint8_t)(i * 29 + format));
      save("fuzz_mixer_blocks", "format" + std::to_string(format) + "-mode" + std::to_string(mode), seed);
    }
}

// AIX files from the test encoder: three stereo streams in small pieces, a mono stream with a
// sample count and an end mark, an encrypted stream; and one ADX stream alone.
void soundtracks() {
  const std::vector<int16_t> stereo = aix_writer_tones({440, 660}, 48000, 200, 12000);
  const std::vector<int16_t> mono = aix_writer_tones({1000}, 22050, 150, 20000);
  std::vector<AixBytes> three;
  for (int s = 0; s < 3; s++) three.push_back(adx_writer_encode(stereo, 2, AdxWriterHeader{}, nullptr));
  save("fuzz_aix", "three-stereo", aix_writer_file(three, 96));
  AdxWriterHeader counted;
  counted.rate = 22050;
  counted.cutoff = 2000;
  counted.header_samples = 100;
  const AixBytes short_mono = adx_writer_encode(mono, 1, counted, nullptr, true);
  save("fuzz_aix", "mono-end-mark", aix_writer_file({short_mono}, 64));
  AdxWriterHeader encrypted;
  encrypted.flags = 9;
  save("fuzz_aix", "encrypted", aix_writer_file({adx_writer_encode(mono, 1, encrypted, nullptr)}));
  save("fuzz_aix", "adx-stream", short_mono);
}

void prints() {
  std::string format = "%d|%5s|%-8x|%#o|%c|%lld|%5.2f|%I64u|%p|%n|%%|%.*s";
  Bytes seed(format.begin(), format.end());
  seed.push_back(0);
  const uint32_t args[] = {42, 0x10000, 0xBEEF, 8, 'k', 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x3FF80000, 7, 0, 0x1234,
                           0x3000, 3, 0x10000};
  for (uint32_t a : args) put32(seed, a);
  save("fuzz_guest_printf", "mixed", seed);
  std::string wide = "%ws %S %wZ %hs %*.*d %08.3e %G";
  Bytes seed2(wide.begin(), wide.end());
  seed2.push_back(0);
  for (uint32_t a : {0x10000u, 0x10004u, 0x10008u, 0x10000u, 6u, 2u, 5u, 0u, 0x40090000u, 0u, 0x7FF00000u}) put32(seed2, a);
  save("fuzz_guest_printf", "wide", seed2);
}

void shader_pack() {
  Bytes dll = standin::dll();
  save("fuzz_pe_resources", "standin", dll);
  save("fuzz_pe_resources", "pe32", pe::rcdata_dll({{255, {'D', 'X', 'B', 'C'}}, {256, {1, 2}}}, false));
  pe::Image tree;
  pe::Type type;
  pe::Entry entry;
  entry.number = 300;
  entry.languages = {{0x409, {'D', 'X', 'B', 'C'}, true}, {0x407, {'D', 'X', 'B', 'C', 1}, false}};
  pe::Entry named = entry;
  named.name = "NAMED";
  type.entries = {named, entry};
  tree.types = {type};
  save("fuzz_pe_resources", "languages", pe::write(tree));
  // A whole cache of the stand-in pack, as a load writes it.
  ShaderMap map;
  std::string error;
  std::string path = root + "/shaders.bin";
  if (shader_pack_extract(dll.data(), dll.size(), map, error) && shader_pack_write_cache(path, 0x0123456789ABCDEFull, map)) {
    save("fuzz_shader_cache", "standin", read_file(path));
    std::filesystem::remove(path);
  }
  save_text("fuzz_shader_cache", "header", "LSFGSPV1\x01\x02\x03\x04\x05\x06\x07\x08");
}


void pushbuffers() {
  // Words placed at 0x80000000, the start of the target's 64 KB window.
  auto save_words = [](const char *name, const PushBufferBuilder &b) {
    Bytes seed;
    for (uint32_t w : b.words()) put32(seed, w);
    save("fuzz_pushbuffer_scan", name, seed);
  };
  PushBufferBuilder clear(0x80000000);
  clear.method(0, 0x0210, {0x1000}).method(0, 0x020C, {256}).method(0, 0x0208, {0x15});
  clear.method(0, 0x0200, {16u << 16 | 8}).method(0, 0x0204, {8u << 16 | 4});
  clear.method(0, 0x1D90, {0xFF336699}).method(0, 0x1D94, {0xF0});
  save_words("clear", clear);
  PushBufferBuilder calls(0x80000000);
  calls.call(0x80000100).same(1, 0x17D0, {0x2000, 0x3FFFFC}).jump(0x80000000);
  for (int i = 0; i < 60; i++) calls.word(0);
  calls.method(0, 0x012C, {1}).call(0x80000000).jump(0x8FFFFFFC).ret();
  save_words("calls", calls);
  PushBufferBuilder outside(0x80000000);
  outside.call(0x84000000).call(0x8FFFFFFC).word(0x00010000).method(0, 0x1FFC, {1, 2, 3});
  outside.word(0x07FC0200);  // a header of 511 values running past the end
  save_words("outside", outside);
  // Draws: the commands end with a jump, which ends the walk; vertex data and texels follow in the
  // window at 0x80001000 (the target hands out no contiguous bytes, so offsets are guest
  // addresses) and the surface lies in RAM. A flat and a textured quad on the screen-space path,
  // inline and immediate vertices, and a program batch with combiners, blending and depth.
  auto f = [](float v) {
    uint32_t b;
    memcpy(&b, &v, 4);
    return b;
  };
  auto surface = [](PushBufferBuilder &b) {
    b.method(0, 0x0210, {0x10000}).method(0, 0x020C, {128}).method(0, 0x0208, {0x05});
    b.method(0, 0x0200, {32u << 16}).method(0, 0x0204, {32u << 16});
  };
  // Ends the commands and puts words at window offset `at` (at least 0x1000).
  auto data = [](PushBufferBuilder &b, uint32_t at, const std::vector<uint32_t> &words) {
    if (b.end() < 0x80000000u + at && (b.words().empty() || b.words().back() != 0x20000000u)) b.jump(0x80000000);
    while (b.end() < 0x80000000u + at) b.word(0);
    for (uint32_t w : words) b.word(w);
  };
  const std::vector<uint32_t> quad2 = {f(2), f(2), f(30), f(2), f(30), f(30), f(2), f(30)};
  const std::vector<uint32_t> colours = {0xFFFFFFFF, 0x80FF0000, 0xFF00FF00, 0x400000FF};
  PushBufferBuilder screen(0x80000000);
  surface(screen);
  screen.method(0, 0x1720, {0x80001000}).method(0, 0x1760, {2u | 2u << 4 | 8u << 8});
  screen.method(0, 0x172C, {0x80001100}).method(0, 0x176C, {0u | 4u << 4 | 4u << 8});
  screen.method(0, 0x1744, {0x80001200}).method(0, 0x1784, {2u | 2u << 4 | 8u << 8});
  screen.method(0, 0x17FC, {8}).same(0, 0x1800, {0x00010000, 0x00030002}).method(0, 0x17FC, {0});
  screen.method(0, 0x1B00, {0x80001300}).method(0, 0x1B04, {12u << 8 | 2u << 20 | 2u << 24}).method(0, 0x1B08, {0x0101});
  screen.method(0, 0x17FC, {8}).method(0, 0x1810, {0x03000000}).method(0, 0x17FC, {0});
  screen.method(0, 0x1B04, {6u << 8 | 3u << 20 | 3u << 24}).method(0, 0x17FC, {6}).method(0, 0x1810, {0x03000000});
  screen.method(0, 0x17FC, {0});
  data(screen, 0x1000, quad2);
  data(screen, 0x1100, colours);
  data(screen, 0x1200, {0, 0, f(1), 0, f(1), f(1), 0, f(1)});
  data(screen, 0x1300, {0xF800001F, 0xE4E4E4E4});
  save_words("screen_draws", screen);
  PushBufferBuilder inline_draws(0x80000000);
  surface(inline_draws);
  inline_draws.method(0, 0x1760, {2u | 2u << 4}).method(0, 0x176C, {0u | 4u << 4}).method(0, 0x17FC, {5});
  inline_draws.same(0, 0x1818, {f(1), f(1), 0xFFFFFFFF, f(30), f(2), 0xFF00FF00, f(4), f(30), 0xFF0000FF});
  inline_draws.method(0, 0x17FC, {0}).method(0, 0x17FC, {7});
  for (int i = 0; i < 3; i++)
    inline_draws.method(0, 0x1A30, {f(1), f(0.5f), 0, f(1)}).method(0, 0x1A00, {f(3.0f + 20 * (i & 1)), f(3.0f + 12 * i), 0, f(1)});
  inline_draws.method(0, 0x1900, {0x00100010}).method(0, 0x1880, {f(2)}).method(0, 0x1884, {f(9)});
  inline_draws.method(0, 0x17FC, {0});
  save_words("inline_draws", inline_draws);
  PushBufferBuilder program(0x80000000);
  surface(program);
  // "mov o0, v0; mov o3, v3; mov o9, v9", the last with FINAL.
  const uint32_t words[] = {0, 0x0020001B, 0x08000000, 0x0000F800, 0, 0x0020061B, 0x08000000, 0x0000F818,
                            0, 0x0020121B, 0x08000000, 0x0000F849};
  program.method(0, 0x1E9C, {0});
  for (uint32_t w : words) program.method(0, 0x0B00, {w});
  program.method(0, 0x1EA0, {0}).method(0, 0x1E94, {2}).method(0, 0x0AF0, {f(1), f(1), f(1), f(1)});
  program.method(0, 0x1E60, {1}).method(0, 0x0AC0, {0x08040000}).method(0, 0x1E40, {0xC0}).method(0, 0x1E70, {0x61});
  program.method(0, 0x0288, {0x0C00}).method(0, 0x028C, {0x1400}).method(0, 0x0304, {1}).method(0, 0x0344, {0x302});
  program.method(0, 0x0348, {0x303}).method(0, 0x030C, {1}).method(0, 0x0354, {0x201}).method(0, 0x035C, {1});
  program.method(0, 0x0214, {0x40000}).method(0, 0x1D94, {0x01});
  program.method(0, 0x1720, {0x80001000}).method(0, 0x1760, {2u | 4u << 4 | 16u << 8});
  program.method(0, 0x172C, {0x80001100}).method(0, 0x176C, {0u | 4u << 4 | 4u << 8});
  program.method(0, 0x1744, {0x80001000}).method(0, 0x1784, {2u | 2u << 4 | 16u << 8});
  program.method(0, 0x1B00, {0x80001200}).method(0, 0x1B04, {18u << 8}).method(0, 0x1B10, {64u << 16}).method(0, 0x1B1C, {16u << 16 | 16});
  program.method(0, 0x17FC, {9}).method(0, 0x1810, {0x05000000}).method(0, 0x17FC, {0});
  data(program, 0x1000, {f(2), f(2), f(3), f(1), f(30), f(2), f(3), f(1), f(2), f(30), f(3), f(1),
                         f(30), f(30), f(3), f(1), f(2), f(40), f(3), f(-1), f(30), f(40), f(3), f(0.5f)});
  data(program, 0x1100, {0x80FFFFFF, 0xFF00FF00, 0xFF0000FF, 0xFFFF0000, 0xFFFFFFFF, 0xFF000000});
  save_words("program_draws", program);
}

// Movie heads: a sequence header after some stream bytes, a 16:9 one, one cut short, none.
void movies() {
  auto head = [](uint32_t width, uint32_t height, size_t lead) {
    Bytes b(lead, 0x07);
    for (uint8_t v : {0x00, 0x00, 0x01, 0xB3}) b.push_back(v);
    b.push_back((uint8_t)(width >> 4));
    b.push_back((uint8_t)((width & 0xF) << 4 | height >> 8));
    b.push_back((uint8_t)height);
    for (uint8_t v : {0x13, 0xFF, 0xFF, 0xE0}) b.push_back(v);
    return b;
  };
  save("fuzz_movie_header", "ntsc.sfd", head(720, 480, 40));
  save("fuzz_movie_header", "wide.sfd", head(720, 416, 0));
  Bytes cut = head(720, 480, 10);
  cut.resize(16);
  save("fuzz_movie_header", "cut.sfd", cut);
  save("fuzz_movie_header", "none.sfd", Bytes(300, 0));
}

// The renderer's disk caches, each after its selector byte: key files (whole, with a cut record,
// of another record size, with an own key that no shader backs) and shader files (a real module,
// the 36-byte frame, another key's header).
void gfx_caches() {
  auto key_file = [](uint32_t record, int keys, size_t tail, uint64_t fragment_key) {
    Bytes b = {0, 'K', 'V', 'P', 'L'};
    put32(b, record);
    for (int k = 0; k < keys; k++) {
      Bytes key(56, 0);
      key[0] = 3, key[11] = (uint8_t)k;
      memcpy(key.data() + 48, &fragment_key, 8);
      b.insert(b.end(), key.begin(), key.end());
    }
    b.insert(b.end(), tail, 0x5A);
    return b;
  };
  save("fuzz_gfx_caches", "keys", key_file(56, 3, 0, 0));
  save("fuzz_gfx_caches", "keys-cut", key_file(56, 1, 30, 0));
  save("fuzz_gfx_caches", "keys-48", key_file(48, 2, 0, 0));
  save("fuzz_gfx_caches", "keys-own", key_file(56, 2, 7, 0x1234));
  auto shader_file = [](uint64_t key, const Bytes &module) {
    Bytes b = {1, 'K', 'V', 'S', 'P'};
    put32(b, (uint32_t)key);
    put32(b, (uint32_t)(key >> 32));
    put32(b, 0);
    b.insert(b.end(), module.begin(), module.end());
    return b;
  };
  Bytes module((const uint8_t *)spv_present_vert, (const uint8_t *)spv_present_vert + sizeof spv_present_vert);
  save("fuzz_gfx_caches", "shader", shader_file(0x0123456789ABCDEFull, module));
  Bytes frame = {0x03, 0x02, 0x23, 0x07};
  frame.resize(20, 0);
  save("fuzz_gfx_caches", "shader-36", shader_file(5, frame));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seeds ROOT\n");
    return 2;
  }
  root = argv[1];
  std::filesystem::create_directories(root);
  if (!executables() || !discs()) {
    fprintf(stderr, "fuzz_seeds: cannot build the executables or the disc images\n");
    return 1;
  }
  paths();
  settings_files();
  launch_pages();
  input_scripts();
  lists();
  vertex_programs();
  textures();
  sound();
  soundtracks();
  prints();
  shader_pack();
  pushbuffers();
  movies();
  gfx_caches();
  return 0;
}
