// 5.1 movie soundtracks through the DirectSound hooks in guest memory: the speaker configuration
// and the soundtrack load at the movie player's call, the folder spellings and names, the bind
// table, the fill cursor, silence past the end, regions of odd sizes and the guard bytes around
// them, the last Release, and program 1, which has no movie player.
#include <gtest/gtest.h>
#include <SDL2/SDL.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "aix_writer.h"
#include "audio/aix.h"
#include "audio/audio_callbacks.h"
#include "audio/dsound_internal.h"
#include "audio/mixer_env.h"
#include "audio/mixer_internal.h"
#include "kernel/memory/heap.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

enum : uint32_t {
  HEAP_START = 0x400000,
  HEAP_END = 0xC00000,
  OUT = 0x100000,        // out words the hooks write
  DESC = 0x101000,       // a buffer description
  WAVE = 0x101100,       // its wave format
  BINS = 0x101200,       // a mix-bin description
  PAIRS = 0x101300,      // its pairs
  NAME = 0x102000,       // the soundtrack's name
  MOVIE_NAME = 0x102400,  // the movie's name
  RETURN = 0x0011C0DE,
  MOVIE_CALL = 0x000687E9,  // the return address of the movie player's GetSpeakerConfig call
  UNMAPPED = 0xA4650000,
  SECOND = 48000 * 4,    // bytes of one second of 16-bit stereo at 48 kHz
};

bool mixer_range(uint32_t address, uint32_t length) { return guest_range_ok(address, length); }

std::string &game_folder() {
  static std::string folder;
  return folder;
}
const char *game_folder_text(void) { return game_folder().c_str(); }

std::vector<uint32_t> &probed() {
  static std::vector<uint32_t> names;
  return names;
}
void record_probe(uint32_t name) { probed().push_back(name); }

// One stream of the test files: its channels, frames and a tone per channel (Hz).
struct StreamTones {
  uint32_t channels, frames;
  double hz0, hz1;
};

class SoundtrackTest : public KernelCallFixture {
 protected:
  LogCapture log;
  TempDir dir;
  int32_t audio_3d = 2;
  uint8_t hrtf = 0;
  int32_t volume = 100;
  AudioCallbacks callbacks{&audio_3d, &hrtf, &volume, game_folder_text, record_probe};
  std::vector<std::vector<int16_t>> decoded;  // per stream of the last file written: what a decoder yields

  void SetUp() override {
    KernelCallFixture::SetUp();
    xbox_HeapSetup(HEAP_START, HEAP_END, true);
    xbox_OverflowSetup(false);
    for (const char *name : {"KVR_DSOUND_TRACE", "KVR_MOVIE51"}) mixer_test_setenv(name, nullptr);
    mixer_test_setenv("SDL_AUDIODRIVER", "dummy");
    game_folder() = dir.path();
    probed().clear();
    audio_set_callbacks(&callbacks);
    MixerGuestMemory memory{memory_.host(0), mixer_range};
    mixer_set_guest_memory(&memory);
    for (int32_t v = 1; v <= MIXER_VOICE_COUNT; v++) mixer_voice_release(v);
    dsound_test_reset(0);
    dsound_test_reset(1);
  }
  void TearDown() override {
    dsound_test_reset(0);
    dsound_test_reset(1);
    mixer_shutdown();
    mixer_set_guest_memory(nullptr);
    audio_set_callbacks(nullptr);
    mixer_test_setenv("SDL_AUDIODRIVER", nullptr);
    mixer_test_setenv("KVR_MOVIE51", nullptr);
    KernelCallFixture::TearDown();
  }

  // Writes an AIX file of the streams at folder/name under the game folder.
  void write_soundtrack(const std::string &folder, const std::string &name, const std::vector<StreamTones> &streams) {
    std::vector<AixBytes> adx;
    decoded.assign(streams.size(), {});
    for (size_t s = 0; s < streams.size(); s++) {
      const StreamTones &tones = streams[s];
      std::vector<double> hz = {tones.hz0};
      if (tones.channels == 2) hz.push_back(tones.hz1);
      adx.push_back(adx_writer_encode(aix_writer_tones(hz, 48000, tones.frames, 12000), tones.channels,
                                      AdxWriterHeader{}, &decoded[s]));
    }
    AixBytes file = aix_writer_file(adx);
    make_dirs(dir / folder);
    write_text(dir / folder + "/" + name, std::string(file.begin(), file.end()));
  }
  void write_three_streams(uint32_t frames = 48000) {
    write_soundtrack("MOVIE", "x1", {{2, frames, 100, 200}, {2, frames, 300, 400}, {2, frames, 500, 600}});
  }

  int bound_lines() { return log.count_prefix("dsound: 5.1 movie buffer"); }
  void put_text(uint32_t va, const std::string &text) {
    for (size_t i = 0; i <= text.size(); i++) guest_write8(va + (uint32_t)i, i < text.size() ? (uint8_t)text[i] : 0);
  }

  // GetSpeakerConfig as the movie player calls it: return address, EBX the soundtrack's name,
  // [ESP+0x1C] the movie's name. The configuration it answers.
  uint32_t speaker_config(int program, uint32_t return_address, uint32_t ebx, uint32_t movie_name = MOVIE_NAME) {
    guest_write32(OUT + 0x80, 0xDEADBEEF);
    uint32_t esp = hook_stack(KERNEL_TEST_STACK_TOP, return_address, {0, OUT + 0x80});
    guest_write32(esp + 0x1C, movie_name);
    guest_state().ebx = ebx;
    (program ? dsound_hook_GetSpeakerConfig<1> : dsound_hook_GetSpeakerConfig<0>)();
    EXPECT_EQ(guest_state().esp, esp + 12);
    EXPECT_EQ(guest_state().eax, 0u);
    EXPECT_EQ(guest_state().ebx, ebx);
    return guest_read32(OUT + 0x80);
  }
  void load(const std::string &name, int program = 0) {
    put_text(NAME, name);
    put_text(MOVIE_NAME, "d:\\movie\\x1.xmv");
    EXPECT_EQ(speaker_config(program, MOVIE_CALL, NAME), 0x00010004u);
  }

  void call(GuestFn fn, const std::vector<uint32_t> &args) {
    EXPECT_TRUE(call_hook(fn, KERNEL_TEST_STACK_TOP, RETURN, args, 4 + 4 * (uint32_t)args.size()));
  }
  // A 16-bit stereo 48 kHz buffer of size bytes, routed to the bin (none: no routing call).
  uint32_t create_buffer(int program, uint32_t size, int32_t bin) {
    guest_write16(WAVE, 1);
    guest_write16(WAVE + 2, 2);
    guest_write32(WAVE + 4, 48000);
    guest_write16(WAVE + 14, 16);
    guest_write32(DESC + 4, 0);
    guest_write32(DESC + 8, size);
    guest_write32(DESC + 12, WAVE);
    guest_write32(DESC + 16, 0);
    call(program ? dsound_hook_CreateSoundBuffer<1> : dsound_hook_CreateSoundBuffer<0>, {0, DESC, OUT + 0x40, 0});
    uint32_t buffer = guest_read32(OUT + 0x40);
    if (bin >= 0) route(program, buffer, (uint32_t)bin);
    return buffer;
  }
  void route(int program, uint32_t buffer, uint32_t bin) {
    guest_write32(BINS, 2);
    guest_write32(BINS + 4, PAIRS);
    guest_write32(PAIRS, bin);
    guest_write32(PAIRS + 4, 0);
    guest_write32(PAIRS + 8, bin + 1);
    guest_write32(PAIRS + 12, 0);
    call(program ? dsound_hook_set_mix_bins<1> : dsound_hook_set_mix_bins<0>, {buffer, BINS});
  }
  uint32_t data_of(uint32_t buffer) {
    uint32_t d = 0, size = 0;
    EXPECT_TRUE(dsound_buffer_block(buffer, &d, &size));
    return d;
  }
  void unlock(uint32_t buffer, uint32_t a1, uint32_t s1, uint32_t a2 = 0, uint32_t s2 = 0, int program = 0) {
    call(program ? dsound_hook_unlock<1> : dsound_hook_unlock<0>, {buffer, a1, s1, a2, s2});
    EXPECT_EQ(guest_state().eax, 0u);
  }
  // Fills a guest range with a byte the game wrote.
  void paint(uint32_t va, uint32_t size, uint8_t value) {
    for (uint32_t i = 0; i < size; i++) guest_write8(va + i, value);
  }
  // Whether the frames at va are frames first.. of stream s (silence past its end).
  testing::AssertionResult holds_frames(uint32_t va, uint32_t count, uint32_t first, uint32_t stream) {
    const std::vector<int16_t> &d = decoded[stream];
    for (uint32_t i = 0; i < count; i++) {
      size_t j = (size_t)first + i;
      int16_t l = j * 2 < d.size() ? d[2 * j] : 0, r = j * 2 < d.size() ? d[2 * j + 1] : 0;
      if ((int16_t)guest_read16(va + 4 * i) != l || (int16_t)guest_read16(va + 4 * i + 2) != r)
        return testing::AssertionFailure() << "frame " << i << " at 0x" << std::hex << va + 4 * i << " is not frame "
                                           << std::dec << j << " of stream " << stream;
    }
    return testing::AssertionSuccess();
  }
  testing::AssertionResult painted(uint32_t va, uint32_t size, uint8_t value) {
    for (uint32_t i = 0; i < size; i++)
      if (guest_read8(va + i) != value)
        return testing::AssertionFailure() << "byte 0x" << std::hex << va + i << " changed";
    return testing::AssertionSuccess();
  }
};

// ---- the call site and the load ----

TEST_F(SoundtrackTest, TheFolderSpellingsAreTriedInTheirOrder) {
  struct Case {
    const char *what;
    std::map<std::string, uint32_t> folders;  // folder -> streams of its x1 (0: a file that does not decode)
    uint32_t streams;                        // loaded; 0: none
  };
  const Case cases[] = {
      {"MOVIE only, after Movie and movie miss", {{"MOVIE", 3}}, 3},
      {"movie before MOVIE", {{"movie", 2}, {"MOVIE", 3}}, 2},
      {"Movie first", {{"Movie", 1}, {"movie", 2}, {"MOVIE", 3}}, 1},
      {"a Movie file that does not decode, then movie", {{"Movie", 0}, {"movie", 2}}, 2},
      {"a file in another spelling only", {{"MoViE", 3}}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path());
    make_dirs(dir.path());
    for (auto &[folder, streams] : c.folders) {
      if (streams == 0) {
        make_dirs(dir / folder);
        write_text(dir / folder + "/x1", "AIXF but not a soundtrack");
        continue;
      }
      std::vector<StreamTones> streams_of_case;
      for (uint32_t s = 0; s < streams; s++) streams_of_case.push_back({2, 960, 100.0 * (s + 1), 150.0 * (s + 1)});
      write_soundtrack(folder, "x1", streams_of_case);
    }
    log.clear();
    probed().clear();
    load("\\Device\\CdRom0\\Movie\\x1");
    EXPECT_EQ(dsound_soundtrack(0)->stream_count, c.streams);
    EXPECT_EQ(probed(), std::vector<uint32_t>{MOVIE_NAME});
    if (c.streams) {
      EXPECT_TRUE(log.has("dsound: 5.1 movie soundtrack x1, " + std::to_string(c.streams) + " streams, 0.0 s"));
    } else {
      EXPECT_TRUE(log.has("dsound: 5.1 movie soundtrack x1 (\\Device\\CdRom0\\Movie\\x1) not found or not decodable"));
    }
  }
}

TEST_F(SoundtrackTest, NamesAreLookedUpByTheirBaseName) {
  write_three_streams();
  for (const char *name : {"\\Device\\CdRom0\\Movie\\x1", "d:\\x1", "d:x1", "x1", "cdrom0:/movie/x1"}) {
    SCOPED_TRACE(name);
    log.clear();
    load(name);
    EXPECT_EQ(dsound_soundtrack(0)->stream_count, 3u);
    EXPECT_TRUE(log.has("dsound: 5.1 movie soundtrack x1, 3 streams, 1.0 s"));
  }
  // Base names that are no file name find nothing, and nothing outside the movie folders.
  write_text(dir / "x1", "");
  for (const char *name : {"d:\\movie\\", "d:\\movie\\..", "d:\\.", ""}) {
    SCOPED_TRACE(name);
    log.clear();
    load(name);
    EXPECT_EQ(dsound_soundtrack(0)->stream_count, 0u);
    EXPECT_EQ(log.count("not found or not decodable"), 1);
  }
}

TEST_F(SoundtrackTest, AnswerProbeAndLoadByOutputCallSiteAndSwitch) {
  write_three_streams(960);
  put_text(NAME, "d:\\movie\\x1");
  struct Case {
    const char *what;
    int32_t audio_3d;
    const char *movie51;  // null: unset
    uint32_t return_address;
    uint32_t answer;
    bool probed, loaded;
  };
  const Case cases[] = {
      {"surround at the movie call", 2, nullptr, MOVIE_CALL, 0x00010004, true, true},
      {"surround, KVR_MOVIE51 1", 2, "1", MOVIE_CALL, 0x00010004, true, true},
      {"surround, KVR_MOVIE51 0", 2, "0", MOVIE_CALL, 2, true, false},
      {"surround, KVR_MOVIE51 00", 2, "00", MOVIE_CALL, 2, true, false},
      {"speakers", 0, "1", MOVIE_CALL, 2, true, false},
      {"headphones", 1, nullptr, MOVIE_CALL, 2, true, false},
      {"surround, another caller", 2, nullptr, RETURN, 0x00010004, false, false},
      {"surround, the byte after the call", 2, nullptr, MOVIE_CALL + 1, 0x00010004, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dsound_test_reset(0);
    probed().clear();
    audio_3d = c.audio_3d;
    if (c.movie51) mixer_test_setenv("KVR_MOVIE51", c.movie51);
    else mixer_test_setenv("KVR_MOVIE51", nullptr);
    EXPECT_EQ(speaker_config(0, c.return_address, NAME), c.answer);
    EXPECT_EQ(probed().size(), c.probed ? 1u : 0u);
    EXPECT_EQ(dsound_soundtrack(0)->stream_count, c.loaded ? 3u : 0u);
  }
}

TEST_F(SoundtrackTest, UnmappedNamesCountAsNone) {
  write_three_streams(960);
  load("x1");
  ASSERT_EQ(dsound_soundtrack(0)->stream_count, 3u);
  log.clear();
  probed().clear();
  // An unmapped soundtrack name frees the loaded soundtrack and loads nothing, without a line;
  // an unmapped stack word hands the probe address 0.
  EXPECT_EQ(speaker_config(0, MOVIE_CALL, UNMAPPED, MOVIE_NAME), 0x00010004u);
  EXPECT_EQ(dsound_soundtrack(0)->stream_count, 0u);
  EXPECT_EQ(log.count_prefix("dsound: 5.1"), 0);
  const uint32_t top = 0x00FFFFE8;  // the last words of guest RAM: ESP + 0x1C lies past them
  guest_write32(top, MOVIE_CALL);
  guest_write32(top + 4, 0);
  guest_write32(top + 8, OUT + 0x80);
  guest_state().esp = top;
  guest_state().ebx = 0;
  dsound_hook_GetSpeakerConfig<0>();
  EXPECT_EQ(guest_state().esp, top + 12);
  EXPECT_EQ(probed(), (std::vector<uint32_t>{MOVIE_NAME, 0}));
}

TEST_F(SoundtrackTest, LongNamesAndPaths) {
  // The name is copied up to 127 characters: a longer one without its zero is cut there.
  std::string long_name = "d:\\" + std::string(200, 'n');
  load(long_name);
  std::string kept = long_name.substr(0, 127);
  EXPECT_TRUE(log.has("dsound: 5.1 movie soundtrack " + kept.substr(3) + " (" + kept + ") not found or not decodable"));
  // A path that does not fit its 1023 characters is refused rather than cut.
  write_three_streams(960);
  game_folder() = dir.path() + "/" + std::string(1023 - dir.path().size() - 9, 'f');  // "/MOVIE/x1" makes 1024
  log.clear();
  load("x1");
  EXPECT_EQ(dsound_soundtrack(0)->stream_count, 0u);
  EXPECT_TRUE(log.has("dsound: 5.1 movie soundtrack x1: its path is longer than 1023 characters"));
  EXPECT_TRUE(log.has("dsound: 5.1 movie soundtrack x1 (x1) not found or not decodable"));
  // No game folder: nothing is looked for at the file system's root.
  game_folder() = "";
  log.clear();
  load("x1");
  EXPECT_EQ(dsound_soundtrack(0)->stream_count, 0u);
  EXPECT_TRUE(log.has("dsound: 5.1 movie soundtrack x1 (x1) not found or not decodable"));
}

// ---- binding ----

TEST_F(SoundtrackTest, BuffersAreBoundByTheirFirstBin) {
  write_soundtrack("MOVIE", "x1", {{2, 960, 100, 200}, {2, 960, 300, 400}, {2, 960, 500, 600}, {2, 960, 700, 800}});
  load("x1");
  struct Case {
    int32_t bin;
    int32_t stream;  // -1: not bound
  };
  const Case cases[] = {
      {0, 0}, {4, 1}, {2, 2},  // front left, back left, centre
      {0, -1},                 // a fourth buffer on a stream already given
      {1, -1}, {3, -1}, {5, -1}, {6, -1},
  };
  std::vector<uint32_t> buffers;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bin);
    log.clear();
    uint32_t b = create_buffer(0, 4096, c.bin);
    buffers.push_back(b);
    char line[96];
    snprintf(line, sizeof line, "dsound: 5.1 movie buffer 0x%08x plays soundtrack stream %d", b, c.stream);
    EXPECT_EQ(log.has(line), c.stream >= 0);
    EXPECT_EQ(bound_lines(), c.stream >= 0 ? 1 : 0);
    uint32_t d = data_of(b);
    paint(d, 4096, 0x5A);
    unlock(b, d, 4096);
    if (c.stream >= 0) EXPECT_TRUE(holds_frames(d, 1024, 0, (uint32_t)c.stream));
    else EXPECT_TRUE(painted(d, 4096, 0x5A));
  }
  // Routing a bound buffer to its own bin again changes nothing; to a stream another buffer has
  // it stays on its own.
  log.clear();
  route(0, buffers[0], 0);
  route(0, buffers[0], 4);
  EXPECT_EQ(bound_lines(), 0);
  uint32_t d = data_of(buffers[0]);
  unlock(buffers[0], d, 4096);
  EXPECT_TRUE(holds_frames(d, 1024, 0, 0));
  // A released buffer's stream is not handed on until the next load.
  call(dsound_hook_Release<0>, {buffers[0]});
  uint32_t next = create_buffer(0, 4096, 0);
  EXPECT_EQ(bound_lines(), 0);
  load("x1");
  route(0, next, 0);
  EXPECT_EQ(bound_lines(), 1);
}

TEST_F(SoundtrackTest, MonoStreamsMissingStreamsAndTheSwitchBindNothing) {
  write_three_streams(960);
  create_buffer(0, 4096, 0);  // nothing loaded yet
  mixer_test_setenv("KVR_MOVIE51", "0");
  put_text(NAME, "x1");
  EXPECT_EQ(speaker_config(0, MOVIE_CALL, NAME), 2u);
  EXPECT_EQ(dsound_soundtrack(0)->stream_count, 0u);
  write_soundtrack("MOVIE", "x1", {{2, 960, 100, 200}, {1, 960, 300, 0}});
  mixer_test_setenv("KVR_MOVIE51", nullptr);
  load("x1");
  mixer_test_setenv("KVR_MOVIE51", "0");
  uint32_t b = create_buffer(0, 4096, 0);  // routed while the switch is off
  mixer_test_setenv("KVR_MOVIE51", nullptr);
  create_buffer(0, 4096, 4);  // stream 1 is mono
  create_buffer(0, 4096, 2);  // there is no stream 2
  EXPECT_EQ(bound_lines(), 0);
  route(0, b, 0);
  EXPECT_EQ(bound_lines(), 1);
}

// ---- filling ----

TEST_F(SoundtrackTest, TheCursorMovesOnlyWhenTheRegionChanges) {
  write_three_streams();
  load("x1");
  uint32_t b = create_buffer(0, SECOND, 4), d = data_of(b);
  char line[96];
  snprintf(line, sizeof line, "dsound: 5.1 movie buffer 0x%08x: soundtrack written from frame 0", b);
  unlock(b, d, 4096);
  EXPECT_TRUE(holds_frames(d, 1024, 0, 1));
  EXPECT_TRUE(log.has(line));
  unlock(b, d + 4096, 4096);  // the next region: frames 1024 to 2047
  EXPECT_TRUE(holds_frames(d + 4096, 1024, 1024, 1));
  paint(d + 4096, 4096, 0);
  unlock(b, d + 4096, 4096);  // the same region again: the same frames
  EXPECT_TRUE(holds_frames(d + 4096, 1024, 1024, 1));
  // A region split at the end of the buffer continues with its second part.
  unlock(b, d + SECOND - 2048, 2048, d, 6144);
  EXPECT_TRUE(holds_frames(d + SECOND - 2048, 512, 2048, 1));
  EXPECT_TRUE(holds_frames(d, 1536, 2560, 1));
  EXPECT_EQ(log.count("soundtrack written from frame"), 1);
  // A new binding starts again from frame 0 with a line of its own.
  load("x1");
  route(0, b, 4);
  unlock(b, d + 8192, 4096);
  EXPECT_TRUE(holds_frames(d + 8192, 1024, 0, 1));
  EXPECT_EQ(log.count("soundtrack written from frame 0"), 2);
}

TEST_F(SoundtrackTest, FramesPastTheStreamsEndAreSilence) {
  write_three_streams(1000);
  load("x1");
  uint32_t b = create_buffer(0, 16384, 0), d = data_of(b);
  paint(d, 16384, 0x77);
  unlock(b, d, 4096);
  EXPECT_TRUE(holds_frames(d, 1000, 0, 0));
  EXPECT_TRUE(painted(d + 4000, 96, 0));
  unlock(b, d + 4096, 4096);
  EXPECT_TRUE(painted(d + 4096, 4096, 0));
  EXPECT_TRUE(painted(d + 8192, 8192, 0x77));
}

TEST_F(SoundtrackTest, OddRegionsAndRegionsOutsideTheBlockKeepEveryOtherByte) {
  write_three_streams();
  load("x1");
  const uint32_t size = 4096, margin = 64;
  uint32_t b = create_buffer(0, size, 0), d = data_of(b);
  struct Case {
    const char *what;
    int64_t a1, s1, a2, s2;  // from the block's start; a2 of -1: address 0
    std::vector<std::pair<int64_t, uint32_t>> frames;  // (offset from the block, count) written
  };
  const Case cases[] = {
      {"6 and 6 bytes at the end and the start", size - 6, 6, 0, 6, {{size - 6, 1}, {0, 1}}},
      {"7 bytes", 100, 7, -1, 0, {{100, 1}}},
      {"3 bytes", 200, 3, -1, 0, {}},
      {"past the block's end", size - 8, 16, -1, 0, {{size - 8, 2}}},
      {"before the block's start", -8, 16, -1, 0, {{0, 2}}},
      {"a second region outside the block", 400, 8, 2 * (int64_t)size, 64, {{400, 2}}},
      {"a second region of 5 bytes", 0, 4, 8, 5, {{0, 1}, {8, 1}}},
  };
  uint32_t cursor = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The block and the bytes before it are marked; the bytes after it are the buffer's object.
    paint(d - margin, size + margin, 0xC3);
    std::vector<uint8_t> before(size + 2 * margin);
    for (uint32_t k = 0; k < before.size(); k++) before[k] = guest_read8(d - margin + k);
    const uint32_t a1 = (uint32_t)((int64_t)d + c.a1), a2 = c.a2 < 0 ? 0 : (uint32_t)((int64_t)d + c.a2);
    unlock(b, a1, (uint32_t)c.s1, a2, (uint32_t)c.s2);
    // Region 1's frames follow from the cursor, then region 2's; a frame outside the block is
    // skipped and keeps its place in the sequence.
    const uint32_t n1 = (uint32_t)c.s1 / 4;
    std::vector<bool> written(before.size(), false);
    for (auto [offset, count] : c.frames)
      for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = (uint32_t)((int64_t)d + offset) + 4 * i;
        const uint32_t frame = at - a1 < 4 * n1 ? cursor + (at - a1) / 4 : cursor + n1 + (at - a2) / 4;
        EXPECT_TRUE(holds_frames(at, 1, frame, 0));
        for (uint32_t k = 0; k < 4; k++) written[at - (d - margin) + k] = true;
      }
    for (uint32_t k = 0; k < before.size(); k++)
      if (!written[k]) {
        ASSERT_EQ(guest_read8(d - margin + k), before[k]) << "byte " << (int64_t)k - margin;
      }
    cursor += n1 + (uint32_t)c.s2 / 4;
  }
}

TEST_F(SoundtrackTest, TheLastReleaseForgetsTheBuffer) {
  write_three_streams();
  load("x1");
  uint32_t b = create_buffer(0, 4096, 0);
  call(dsound_hook_buffer_add_ref<0>, {b});
  call(dsound_hook_Release<0>, {b});  // not the last: still bound
  uint32_t d = data_of(b);
  unlock(b, d, 4096);
  EXPECT_TRUE(holds_frames(d, 1024, 0, 0));
  call(dsound_hook_Release<0>, {b});
  uint32_t again = create_buffer(0, 4096, -1);  // the heap hands the same blocks out again
  ASSERT_EQ(again, b);
  d = data_of(again);
  paint(d, 4096, 0x11);
  unlock(again, d, 4096);
  EXPECT_TRUE(painted(d, 4096, 0x11));
}

TEST_F(SoundtrackTest, ProgramOneAnswersSurroundAndNothingMore) {
  write_three_streams(960);
  put_text(NAME, "x1");
  EXPECT_EQ(speaker_config(1, MOVIE_CALL, NAME), 0x00010004u);
  EXPECT_TRUE(probed().empty());
  EXPECT_EQ(dsound_soundtrack(1)->stream_count, 0u);
  EXPECT_EQ(dsound_soundtrack(0)->stream_count, 0u);
  // Program 0's soundtrack is its own: program 1's buffers are neither bound nor filled.
  load("x1");
  uint32_t b = create_buffer(1, 4096, 0), d = data_of(b);
  paint(d, 4096, 0x22);
  unlock(b, d, 4096, 0, 0, 1);
  EXPECT_TRUE(painted(d, 4096, 0x22));
  EXPECT_EQ(bound_lines(), 0);
}

}  // namespace
