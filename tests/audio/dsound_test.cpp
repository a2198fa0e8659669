// The DirectSound hooks of both programs: the hook table against the programs' lists, the
// stack discipline of every hook, the DirectSound object, the accept-only and notice hooks, the
// trace switch, and sound buffers (format, Lock, Play, stale objects, failed creations).
#include <gtest/gtest.h>
#include <SDL2/SDL.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_callbacks.h"
#include "audio/dsound_internal.h"
#include "audio/mixer_internal.h"
#include "kernel/memory/heap.h"
#include "recomp_analysis.h"
#include "dsound_fixture.h"
#include "support/hook_call.h"
#include "support/kernel_call.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using namespace dsound_fixture;

// The parameter is the program index. Each TEST_P below runs once with 0 and once with 1, and
// program() then selects the column of r.fn and r.va and the entry of dsound_state that the body
// works on.
INSTANTIATE_TEST_SUITE_P(Programs, DsoundTest, ::testing::Values(0, 1));

// ---- the hook table ----

TEST(DsoundTable, NamesAndAddressesAgreeWithBothProgramsLists) {
  const char *files[2] = {"kavo.hooks", "ts1.hooks"};
  for (int p = 0; p < 2; p++) {
    std::string path = std::string(KVR_RECOMP_LISTS_DIR) + "/" + files[p], error;
    std::vector<RecompNamedAddress> list;
    ASSERT_TRUE(recomp_parse_list(read_text(path), files[p], true, &list, &error)) << error;
    std::map<std::string, uint32_t> listed;
    for (const RecompNamedAddress &e : list) listed[e.name] = e.address;
    // insert() reports false in its second field for a name already present, which is how two rows
    // with one name are caught.
    std::set<std::string> names;
    for (uint32_t i = 0; i < dsound_hook_table_count; i++) {
      const DsoundHookRow &r = dsound_hook_table[i];
      EXPECT_TRUE(names.insert(r.name).second) << r.name << " has two rows";
      EXPECT_TRUE(r.fn[0] && r.fn[1]) << r.name;
      auto it = listed.find(r.name);
      // An address of 0 marks a hook that this program does not have. The list must then leave the
      // name out, and otherwise must give exactly the row's address, so a hook added to one place
      // and not the other fails here.
      if (r.va[p] == 0) {
        EXPECT_EQ(it, listed.end()) << r.name << " is listed in " << files[p] << " but has no address";
      } else {
        ASSERT_NE(it, listed.end()) << r.name << " is not in " << files[p];
        EXPECT_EQ(it->second, r.va[p]) << r.name << " in " << files[p];
      }
    }
  }
  // The row just past the count ends the table with a null name, for code that walks the rows
  // without the count.
  EXPECT_EQ(dsound_hook_table[dsound_hook_table_count].name, nullptr);
}

// Every hook with zeroed arguments: the pop of a stdcall function of its argument count; EAX 0,
// the invalid-call code where a null object or pointer is refused, untouched by the no-ops.
TEST_P(DsoundTest, EveryHookPopsItsArgumentsWithZeroedArguments) {
  // These hooks must return DSOUND_INVALID_CALL when every argument is 0. A hook in neither this
  // set nor the next one is expected to return 0.
  const std::set<std::string> refused = {"dsound_hook_CreateSoundBuffer", "dsound_hook_SetBufferData",
                                         "dsound_hook_Lock",              "dsound_hook_Play",
                                         "dsound_hook_GetStatus",         "dsound_hook_GetCurrentPosition",
                                         "dsound_hook_create_stream",     "dsound_hook_stream_Process",
                                         "dsound_hook_stream_get_info",   "dsound_hook_stream_check",
                                         "dsound_hook_stream_flush",      "dsound_hook_stream_get_status",
                                         "dsound_hook_get_effect_data",   "dsound_hook_SetEffectData"};
  const std::set<std::string> untouched = {"dsound_hook_noop", "dsound_hook_noop_2"};
  for (uint32_t i = 0; i < dsound_hook_table_count; i++) {
    const DsoundHookRow &r = dsound_hook_table[i];
    // A hook without an address in this program has no caller there, so its row is skipped.
    if (!r.va[program()]) continue;
    // EAX starts at a value no hook returns here, so a hook that writes 0 can be told from one
    // that leaves the register alone.
    guest_state().eax = 0x12345678;
    std::vector<uint32_t> args(r.args, 0);
    uint32_t want = untouched.count(r.name) ? 0x12345678u : refused.count(r.name) ? DSOUND_INVALID_CALL : 0u;
    // The expected pop is the 4-byte return address plus 4 bytes for each argument: a hook with
    // three arguments must move the stack pointer by 16. A wrong count in a row would shift the
    // guest's stack on each call.
    EXPECT_TRUE(call_hook(r.fn[program()], KERNEL_TEST_STACK_TOP, RETURN, args, 4 + 4 * (uint32_t)r.args, want))
        << r.name;
  }
}

// ---- the DirectSound object ----

struct Step {
  const char *hook;
  // PlayStatusAndStop uses the same struct, but there the placeholder stands for the sound buffer.
  std::vector<uint32_t> args;  // OBJECT: the DirectSound object
  uint32_t eax;
  std::vector<std::pair<uint32_t, uint32_t>> words;  // guest word -> value afterwards (OBJECT: the object)
};

TEST_P(DsoundTest, DirectSoundObjectCountsCapsAndSpeakerConfiguration) {
  const uint32_t CAPS = OUT + 0x10;
  // The rows run in order and share one reference count. Four creations bring it to 4, the
  // releases then answer 3, 2, 1, 0 and again 0, and add_ref takes it to 1. Null and unmapped
  // objects leave it alone, so 1 is what the object must hold after the loop. Moving or adding a
  // counting row changes the answers after it.
  const Step steps[] = {
      {"dsound_hook_DirectSoundCreate", {0, OUT, 0}, 0, {{OUT, OBJECT}}},
      {"dsound_hook_DirectSoundCreate", {0, OUT + 4, 0}, 0, {{OUT + 4, OBJECT}}},
      {"dsound_hook_DirectSoundCreate", {0, 0, 0}, 0, {}},         // counted without an out pointer
      {"dsound_hook_DirectSoundCreate", {0, UNMAPPED, 0}, 0, {}},  // an unmapped out pointer is not followed
      {"dsound_hook_object_release", {OBJECT}, 3, {}},
      {"dsound_hook_object_release", {OBJECT}, 2, {}},
      {"dsound_hook_object_release", {OBJECT}, 1, {}},
      {"dsound_hook_object_release", {OBJECT}, 0, {}},
      {"dsound_hook_object_release", {OBJECT}, 0, {}},  // never below 0
      {"dsound_hook_object_add_ref", {OBJECT}, 1, {}},
      {"dsound_hook_object_add_ref", {0}, 0, {}},
      {"dsound_hook_object_add_ref", {UNMAPPED}, 0, {}},
      {"dsound_hook_object_release", {UNMAPPED}, 0, {}},
      {"dsound_hook_get_caps", {OBJECT, CAPS}, 0, {{CAPS, 192}, {CAPS + 4, 64}, {CAPS + 8, 2047}, {CAPS + 12, 0}}},
      {"dsound_hook_get_caps", {OBJECT, 0}, 0, {}},
      {"dsound_hook_GetSpeakerConfig", {OBJECT, OUT + 0x20}, 0, {{OUT + 0x20, 2}}},
      {"dsound_hook_GetSpeakerConfig", {OBJECT, UNMAPPED}, 0, {}},
  };
  // The word is filled beforehand so that the 0 expected from get_caps has to be written by the
  // hook and cannot be left over from empty memory.
  guest_write32(CAPS + 12, 0xCCCCCCCC);
  uint32_t object = 0;
  for (const Step &s : steps) {
    std::vector<uint32_t> args = s.args;
    // The object's address is known only after the first row has run, so the rows name it by a
    // placeholder that is replaced in a copy of the arguments. The first row must therefore not
    // take the object as an argument.
    for (uint32_t &a : args)
      if (a == OBJECT) a = object;
    EXPECT_EQ(call(s.hook, args), s.eax) << s.hook;
    // This has to come before the word checks, because the first row already compares its out word
    // with the object.
    if (!object) object = word(OUT);
    for (auto [va, value] : s.words) EXPECT_EQ(word(va), value == OBJECT ? object : value) << s.hook << " at " << va;
  }
  // Stops the test before a null object is turned into a host pointer below.
  ASSERT_NE(object, 0u);
  EXPECT_EQ(std::string((const char *)memory_.host(object), 4), "KVRS");
  // Offset 8 of the object holds the reference count, here the 1 left by the last add_ref.
  EXPECT_EQ(word(object + 8), 1u);
  EXPECT_TRUE(mixer_has_device() || mixer_silent_running()) << "the first DirectSoundCreate starts the mixer";
  audio_3d = 2;  // surround: the 5.1 answer unless KVR_MOVIE51 turns it off
  EXPECT_EQ(call("dsound_hook_GetSpeakerConfig", {object, OUT}), 0u);
  EXPECT_EQ(word(OUT), 0x00010004u);
  // The variable changes after the hook has already answered once, and the next answer must follow
  // it. So this setting is looked up at each call, unlike the trace switch, which is cached.
  mixer_test_setenv("KVR_MOVIE51", "0");
  EXPECT_EQ(call("dsound_hook_GetSpeakerConfig", {object, OUT}), 0u);
  EXPECT_EQ(word(OUT), 2u);
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  mixer_test_setenv("KVR_MOVIE51", nullptr);
}

TEST_P(DsoundTest, EachProgramCopyKeepsItsOwnObject) {
  uint32_t mine = create_direct_sound();
  // The reset makes this program forget its object. Without it, a second DirectSoundCreate would
  // hand out the same one and only count it.
  dsound_test_reset(program());
  uint32_t again = create_direct_sound();
  EXPECT_NE(mine, again) << "a fresh run makes a fresh object";
  EXPECT_EQ(dsound_state[program()].direct_sound, again);
  // Creating an object for one program must leave the other program's state entry empty.
  EXPECT_EQ(dsound_state[1 - program()].direct_sound, 0u);
}

TEST_P(DsoundTest, DirectSoundCreateOnAFullHeapWritesNothingAndTriesAgainLater) {
  // The heap is filled in two passes: 4096-byte blocks take most of it quickly, then 32-byte
  // blocks take the remainders until not even a small object fits. xbox_GuestAlloc returns 0 when
  // there is no room, which ends each loop.
  std::vector<uint32_t> taken;
  while (uint32_t va = xbox_GuestAlloc(4096, 32)) taken.push_back(va);
  while (uint32_t va = xbox_GuestAlloc(32, 32)) taken.push_back(va);
  guest_write32(OUT, 0x5A5A5A5A);
  EXPECT_EQ(call("dsound_hook_DirectSoundCreate", {0, OUT, 0}), DSOUND_OUT_OF_MEMORY);
  EXPECT_EQ(word(OUT), 0x5A5A5A5Au);
  // Giving back one block, of 32 or 4096 bytes, is enough room for the object.
  xbox_GuestFree(taken.back());
  EXPECT_EQ(call("dsound_hook_DirectSoundCreate", {0, OUT, 0}), 0u);
  EXPECT_NE(word(OUT), 0x5A5A5A5Au);
  // The count is 1 and not 2: the failed attempt must not have been counted.
  EXPECT_EQ(word(word(OUT) + 8), 1u);
}

TEST_P(DsoundTest, AcceptOnlyHooksReturnZeroAndNoticesAreLoggedOnce) {
  const struct {
    const char *hook, *feature;
  } notices[] = {
      {"dsound_hook_SetLFO", "LFOs (SetLFO)"},
      {"dsound_hook_SetEG", "envelopes (SetEG)"},
      {"dsound_hook_SetFilter", "filters (SetFilter)"},
      {"dsound_hook_stream_SetLFO", "stream LFOs (SetLFO)"},
      {"dsound_hook_stream_SetEG", "stream envelopes (SetEG)"},
      {"dsound_hook_stream_SetFilter", "stream filters (SetFilter)"},
      {"dsound_hook_stream_3d_notice", "3D streams"},
  };
  // Three rounds of the same calls must still leave a single log line for each feature.
  for (int round = 0; round < 3; round++)
    for (const auto &n : notices) {
      guest_state().eax = 0x777;
      // The arguments are all 0x1234, which is no object, and the hooks still answer 0: they
      // accept the call without looking at what they were given. The argument count comes from the
      // hook's own row.
      EXPECT_EQ(call(n.hook, std::vector<uint32_t>(row_of(n.hook)->args, 0x1234)), 0u);
    }
  for (const auto &n : notices)
    EXPECT_EQ(log.count(std::string("dsound: ") + n.feature + " used by the game (accepted, not implemented yet)"), 1)
        << n.feature;
  // The other copy has its own notice table.
  dsound_test_reset(program());
  // The reset emptied this program's notice table, so the feature is reported once more. The log
  // was not cleared, and the earlier line plus this one make 2.
  EXPECT_EQ(call("dsound_hook_SetLFO", {1, 2}), 0u);
  EXPECT_EQ(log.count_prefix("dsound: LFOs (SetLFO) used by the game"), 2);
}

TEST_P(DsoundTest, NoticeTableHoldsSixtyFourNames) {
  // Static storage keeps the 70 texts at separate addresses that stay valid after each call and
  // after the test body.
  static char names[70][8];
  for (int i = 0; i < 70; i++) {
    snprintf(names[i], sizeof names[i], "f%02d", i);
    dsound_not_implemented(program(), names[i]);
    dsound_not_implemented(program(), names[i]);
  }
  // Each of the 70 names is reported twice. The first 64, f00 to f63, give one line each. Once the
  // table is full, f64 to f69 are dropped without a line, because a name that cannot be remembered
  // would otherwise be logged at every call.
  EXPECT_EQ(log.count_prefix("dsound: f"), 64);
  EXPECT_EQ(log.count("dsound: f63 used"), 1);
  EXPECT_EQ(log.count("dsound: f64 used"), 0);
}

TEST_P(DsoundTest, TraceSwitchIsReadOnceFromTheEnvironment) {
  const struct {
    const char *value;  // null: unset
    // The switch is on when the value is not empty and does not begin with the character 0, so
    // "0yes" is off and "yes" is on.
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}};
  for (const auto &c : cases) {
    // The reset also drops the cached switch, so the next hook call reads the environment anew for
    // this case.
    dsound_test_reset(program());
    log.clear();
    if (c.value)
      mixer_test_setenv("KVR_DSOUND_TRACE", c.value);
    else
      mixer_test_setenv("KVR_DSOUND_TRACE", nullptr);
    uint32_t object = create_direct_sound();
    EXPECT_EQ(log.count("dsound: DirectSoundCreate -> "), c.on ? 1 : 0) << (c.value ? c.value : "unset");
    EXPECT_EQ(call("dsound_hook_GetSpeakerConfig", {object, OUT}), 0u);
    EXPECT_EQ(log.has("dsound: GetSpeakerConfig -> 0x00000002"), c.on);
    // The variable is set to the opposite of the case's answer, so a second reading of it would
    // show as a wrong result on the next line.
    mixer_test_setenv("KVR_DSOUND_TRACE", c.on ? "0" : "1");  // cached: a later change is not seen
    EXPECT_EQ(dsound_trace_enabled(program()), c.on);
  }
  mixer_test_setenv("KVR_DSOUND_TRACE", nullptr);
}

// The value is divided by the step and rounded to the nearest multiple, with halves going up
// towards positive infinity. 4.5 with step 3 is 1.5 steps and gives 6, while -4.5 is -1.5 steps
// and gives -3, not -6. 100 with step 64 is 1.5625 steps and gives 128.
TEST(DsoundHelpers, RoundToStepAndFloatBits) {
  const struct {
    float x;
    int32_t step, want;
  } cases[] = {{-4.5f, 3, -3}, {4.5f, 3, 6}, {0.0f, 5, 0}, {7.49f, 1, 7}, {7.5f, 1, 8}, {-7.5f, 1, -7}, {100.0f, 64, 128}};
  for (const auto &c : cases) EXPECT_EQ(dsound_round_to_step(c.x, c.step), c.want) << c.x << " step " << c.step;
  // The 32 bits are reinterpreted as an IEEE single, not converted as a number: 0x3F800000 is
  // 1.0f.
  EXPECT_EQ(dsound_bits_to_float(0x3F800000), 1.0f);
  EXPECT_EQ(dsound_bits_to_float(0xC0490FDB), -3.14159274f);
}

// ---- sound buffers ----

TEST_P(DsoundTest, CreateSoundBufferFillsTheVoiceFormat) {
  struct Case {
    const char *what;
    bool wave;
    uint16_t tag, channels;
    uint32_t rate;
    uint16_t bits, extra, block;
    uint32_t flags;
    // What the voice must end up with. Format 0 is 8-bit PCM, 1 is 16-bit PCM and 2 is ADPCM. The
    // ADPCM block size is taken from the wave format only when it has extra bytes: 32 stays 32,
    // 100 is cut to 65, and without extra bytes the result is 64 whatever the block field says.
    // PCM has 0.
    int32_t format, want_channels, want_rate, want_block;
    uint8_t is_3d;
  } cases[] = {
      {"3D 16-bit stereo PCM", true, 1, 2, 22050, 16, 0, 0, 0x10, 1, 2, 22050, 0, 1},
      {"6 channels play mono", true, 1, 6, 44100, 16, 0, 0, 0, 1, 1, 44100, 0, 0},
      {"8-bit PCM", true, 1, 1, 11025, 8, 0, 0, 0, 0, 1, 11025, 0, 0},
      {"ADPCM without extra bytes", true, 0x69, 1, 44100, 4, 0, 36, 0, 2, 1, 44100, 64, 0},
      {"ADPCM with its block size", true, 0x69, 2, 44100, 4, 2, 32, 0, 2, 2, 44100, 32, 0},
      {"ADPCM block above the decoder's", true, 0x69, 1, 44100, 4, 2, 100, 0, 2, 1, 44100, 65, 0},
      {"unknown tag as PCM", true, 3, 1, 8000, 8, 0, 0, 0, 0, 1, 8000, 0, 0},
      {"no wave format", false, 0, 0, 0, 0, 0, 0, 0, 1, 1, 48000, 0, 0},
  };
  for (const Case &c : cases) {
    log.clear();
    pcm_format(c.tag, c.channels, c.rate, c.bits, c.extra, c.block);
    // A null wave pointer is allowed and gives 16-bit mono at 48000 Hz, as the last case expects.
    describe(c.flags, 2048, c.wave ? (uint32_t)WAVE : 0u, 0);
    // A failed creation must stop here, since the out word would still hold the previous case's
    // buffer and the checks below would look at that.
    ASSERT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT, 0}), 0u) << c.what;
    uint32_t buffer = word(OUT);
    MixerVoice v = voice_of(buffer);
    EXPECT_EQ(v.fmt.format, c.format) << c.what;
    EXPECT_EQ(v.fmt.channels, c.want_channels) << c.what;
    EXPECT_EQ(v.fmt.sample_rate, c.want_rate) << c.what;
    EXPECT_EQ(v.fmt.block_samples, c.want_block) << c.what;
    // No mix bin description was given, so the voice gets the default pair of bins 0 and 1.
    EXPECT_EQ(v.fmt.bin_count, 2) << c.what;
    EXPECT_EQ(v.fmt.bins[0].bin, 0u);
    EXPECT_EQ(v.fmt.bins[1].bin, 1u);
    EXPECT_EQ(v.fmt.is_3d, c.is_3d) << c.what;
    // Voices are numbered from 1 while voices_3d is indexed from 0, hence the minus 1. The 3D flag
    // is kept in both places and the two must agree.
    EXPECT_EQ(dsound_state[program()].voices_3d[dsound_buffer_voice_of(buffer) - 1].is_3d, c.is_3d) << c.what;
    EXPECT_EQ(v.fmt.data_size, 2048u);
    EXPECT_EQ(v.fmt.data_address, word(buffer + 12));
    EXPECT_FALSE(v.playing);
    // The buffer object starts with its tag. The reference count is at offset 8, the address of
    // its data block at 12 and the size in bytes at 16.
    EXPECT_EQ(std::string((const char *)memory_.host(buffer), 4), "KVRF");
    EXPECT_EQ(word(buffer + 8), 1u);
    EXPECT_EQ(word(buffer + 16), 2048u);
    EXPECT_EQ(log.has("dsound: unknown wave format 0x0003, treating as PCM"), c.tag == 3) << c.what;
  }
}

TEST_P(DsoundTest, MixBinDescriptionsAtCreationAndLater) {
  // Each pair takes 8 bytes, a bin number followed by a signed volume. Pair i has volume -100 * i,
  // so a volume read back shows which pair it came from.
  for (uint32_t i = 0; i < 12; i++) {
    guest_write32(PAIRS + 8 * i, i % 7);
    guest_write32(PAIRS + 8 * i + 4, (uint32_t)(-100 * (int32_t)i));
  }
  const struct {
    uint32_t count, pairs;
    // Twelve pairs are cut to the 8 a voice can hold, and a null or unmapped pair list counts as
    // no pairs. The two columns differ only for a count of 0: creation then falls back to the
    // default two bins, whereas a later call really leaves the voice with none.
    int32_t at_creation, later;  // pairs the voice gets
  } cases[] = {{12, PAIRS, 8, 8}, {3, PAIRS, 3, 3}, {0, PAIRS, 2, 0}, {4, 0, 0, 0}, {4, UNMAPPED, 0, 0}};
  for (const auto &c : cases) {
    guest_write32(BINS, c.count);
    guest_write32(BINS + 4, c.pairs);
    describe(0, 64, 0, BINS);
    ASSERT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT, 0}), 0u);
    uint32_t buffer = word(OUT);
    EXPECT_EQ(voice_of(buffer).fmt.bin_count, c.at_creation) << c.count;
    if (c.at_creation == 3) {
      // The third pair carries -100 * 2, which shows that the volumes are copied along with the
      // bins and in order.
      EXPECT_EQ(voice_of(buffer).fmt.bins[2].volume, -200);
    }
    EXPECT_EQ(call("dsound_hook_set_mix_bins", {buffer, BINS}), 0u);
    EXPECT_EQ(voice_of(buffer).fmt.bin_count, c.later) << c.count;
    EXPECT_EQ(call("dsound_hook_set_mix_bins_2", {buffer, 0}), 0u);  // no description: unchanged
    EXPECT_EQ(voice_of(buffer).fmt.bin_count, c.later) << c.count;
  }
}

TEST_P(DsoundTest, LockSplitsAtTheEndOfTheBuffer) {
  uint32_t buffer = create_buffer(1000), d = word(buffer + 12);
  const uint32_t A1 = OUT + 0x100, S1 = A1 + 4, A2 = A1 + 8, S2 = A1 + 12;
  // The offset wraps at the buffer's 1000 bytes, so 2100 becomes 100, and the length is cut to
  // 1000. A range past the end is split: 900 plus 300 gives 100 bytes at the end and 200 at the
  // start, and 10 with 5000 gives 990 and 10. Flag 2 ignores both offset and length, and flag 1
  // ignores the offset. Without a second part, its address and size are written as 0.
  const struct {
    uint32_t offset, bytes, flags;
    uint32_t a1, s1, a2, s2;
  } cases[] = {
      {900, 300, 0, d + 900, 100, d, 200},
      {0, 1000, 0, d, 1000, 0, 0},
      {123, 5, 2, d, 1000, 0, 0},  // whole buffer
      {2100, 50, 0, d + 100, 50, 0, 0},
      {10, 5000, 0, d + 10, 990, d, 10},
      {500, 600, 1, d, 600, 0, 0},  // from the play position (0)
  };
  for (const auto &c : cases) {
    EXPECT_EQ(call("dsound_hook_Lock", {buffer, c.offset, c.bytes, A1, S1, A2, S2, c.flags}), 0u);
    EXPECT_EQ(word(A1), c.a1) << c.offset;
    EXPECT_EQ(word(S1), c.s1) << c.offset;
    EXPECT_EQ(word(A2), c.a2) << c.offset;
    EXPECT_EQ(word(S2), c.s2) << c.offset;
  }
  // Null and unmapped outputs are skipped.
  EXPECT_EQ(call("dsound_hook_Lock", {buffer, 0, 10, 0, UNMAPPED, 0, 0, 0}), 0u);
  // A buffer of 0 bytes has no data block, so its address word is 0 and Lock has nothing to hand
  // out. It refuses the call and leaves the output words as they were.
  uint32_t empty = create_buffer(0);
  EXPECT_EQ(word(empty + 12), 0u);
  guest_write32(A1, 0x77);
  EXPECT_EQ(call("dsound_hook_Lock", {empty, 0, 10, A1, S1, A2, S2, 0}), DSOUND_INVALID_CALL);
  EXPECT_EQ(word(A1), 0x77u);
}

TEST_P(DsoundTest, PlayStatusAndStop) {
  uint32_t buffer = create_buffer(4000), status = OUT + 0x200;
  // Puts the voice at byte 400 first, so the rows can tell a Play that continues from one that
  // rewinds.
  mixer_voice_set_position((int32_t)dsound_buffer_voice_of(buffer), 400);
  // Status is 1 while playing, with 4 added while looping, and 0 when stopped or paused. Play with
  // flags 3 loops and carries on from 400, so it reports 5. Play with flags 4 goes back to 0 and
  // reports 1. Lifting the pause brings back the 1 without another Play. The rows depend on each
  // other's state, so their order matters.
  const Step steps[] = {
      {"dsound_hook_GetStatus", {OBJECT, status}, 0, {{status, 0}}},
      {"dsound_hook_Play", {OBJECT, 0, 0, 3}, 0, {}},
      {"dsound_hook_GetStatus", {OBJECT, status}, 0, {{status, 5}}},
      {"dsound_hook_GetCurrentPosition", {OBJECT, OUT + 0x204, OUT + 0x208}, 0, {{OUT + 0x204, 400}, {OUT + 0x208, 400}}},
      {"dsound_hook_Stop", {OBJECT}, 0, {}},
      {"dsound_hook_GetStatus", {OBJECT, status}, 0, {{status, 0}}},
      {"dsound_hook_Play", {OBJECT, 0, 0, 4}, 0, {}},  // rewinds, plays once
      {"dsound_hook_GetStatus", {OBJECT, status}, 0, {{status, 1}}},
      {"dsound_hook_GetCurrentPosition", {OBJECT, OUT + 0x204, 0}, 0, {{OUT + 0x204, 0}}},
      {"dsound_hook_set_current_position", {OBJECT, 800}, 0, {}},
      {"dsound_hook_GetCurrentPosition", {OBJECT, OUT + 0x204, 0}, 0, {{OUT + 0x204, 800}}},
      {"dsound_hook_Pause", {OBJECT, 1}, 0, {}},
      {"dsound_hook_GetStatus", {OBJECT, status}, 0, {{status, 0}}},
      {"dsound_hook_Pause", {OBJECT, 0}, 0, {}},
      {"dsound_hook_GetStatus", {OBJECT, status}, 0, {{status, 1}}},
  };
  for (const Step &s : steps) {
    std::vector<uint32_t> args = s.args;
    // The first argument of each of these hooks is the buffer, so the placeholder is replaced by
    // position.
    args[0] = buffer;
    EXPECT_EQ(call(s.hook, args), s.eax) << s.hook;
    for (auto [va, value] : s.words) EXPECT_EQ(word(va), value) << s.hook;
  }
  int32_t voice = (int32_t)dsound_buffer_voice_of(buffer);
  // Volumes are signed hundredths of a decibel passed in an unsigned stack word, so -600 travels
  // as its two's complement bits.
  EXPECT_EQ(call("dsound_hook_SetVolume", {buffer, (uint32_t)-600}), 0u);
  // The hook takes bytes and the voice stores frames: at 2 bytes a frame, 100 and 200 become 50
  // and 100.
  EXPECT_EQ(call("dsound_hook_SetLoopRegion", {buffer, 100, 200}), 0u);
  EXPECT_EQ(call("dsound_hook_SetFrequency", {buffer, 24000}), 0u);
  MixerVoice v = voice_of(buffer);
  EXPECT_FLOAT_EQ(v.volume_gain, mixer_millibels_to_gain(-600));
  EXPECT_EQ(v.loop_start, 50u);  // frames of 16-bit mono
  EXPECT_EQ(v.loop_length, 100u);
  uint32_t other = 0x300000;
  // New data also sends the voice back to the start: the rows above left the position at 800, and
  // it must read 0 afterwards.
  EXPECT_EQ(call("dsound_hook_SetBufferData", {buffer, other, 512}), 0u);
  EXPECT_EQ(voice_of(buffer).fmt.data_address, other);
  EXPECT_EQ(mixer_voice_position(voice), 0u);
}

TEST_P(DsoundTest, ReleasedAndInvalidBuffersAreRefused) {
  // The data address is read while the object is alive, because it is needed after the object has
  // been freed.
  uint32_t buffer = create_buffer(1000), data = word(buffer + 12);
  EXPECT_EQ(call("dsound_hook_buffer_add_ref", {buffer}), 2u);
  EXPECT_EQ(call("dsound_hook_Release", {buffer}), 1u);
  // The voice number too must be fetched before the last Release, which clears the tag that marks
  // the object as a buffer.
  int32_t voice = (int32_t)dsound_buffer_voice_of(buffer);
  EXPECT_EQ(call("dsound_hook_Release", {buffer}), 0u);
  EXPECT_EQ(word(buffer), 0u) << "the tag is cleared";
  MixerVoice v{};
  mixer_voice_snapshot(voice, &v);
  EXPECT_FALSE(v.in_use) << "the voice went back";
  // xbox_GuestBlockSize answers 0 for an address that is not an allocated block.
  EXPECT_EQ(xbox_GuestBlockSize(data), 0u) << "the data block went back";
  EXPECT_EQ(xbox_GuestBlockSize(buffer), 0u) << "the object went back";
  guest_write32(OUT + 0x300, 0x99), guest_write32(OUT + 0x304, 0x99);
  // Four kinds of bad handle: an object already released, null, an address outside guest memory,
  // and mapped memory that is no buffer.
  for (uint32_t stale : {buffer, 0u, (uint32_t)UNMAPPED, (uint32_t)OUT}) {
    EXPECT_EQ(call("dsound_hook_buffer_add_ref", {stale}), 0u);
    EXPECT_EQ(call("dsound_hook_Release", {stale}), 0u);
    // The call is refused, yet both position words are still set to 0, so a game that ignores the
    // error reads a defined position.
    EXPECT_EQ(call("dsound_hook_GetCurrentPosition", {stale, OUT + 0x300, OUT + 0x304}), DSOUND_INVALID_CALL);
    EXPECT_EQ(word(OUT + 0x300), 0u);
    EXPECT_EQ(word(OUT + 0x304), 0u);
    EXPECT_EQ(call("dsound_hook_Play", {stale, 0, 0, 2}), DSOUND_INVALID_CALL);
    EXPECT_EQ(call("dsound_hook_GetStatus", {stale, OUT + 0x300}), DSOUND_INVALID_CALL);
    EXPECT_EQ(call("dsound_hook_Stop", {stale}), 0u);
    EXPECT_EQ(call("dsound_hook_SetBufferData", {stale, 0x300000, 10}), DSOUND_INVALID_CALL);
  }
  // Creation refuses a missing or unmapped description or out pointer.
  describe(0, 100, 0, 0);
  for (auto [desc, out] : std::vector<std::pair<uint32_t, uint32_t>>{{0, OUT}, {DESC, 0}, {UNMAPPED, OUT}, {DESC, UNMAPPED}})
    EXPECT_EQ(call("dsound_hook_CreateSoundBuffer", {0, desc, out, 0}), DSOUND_INVALID_CALL);
}

// A creation that fails once it holds a voice gives the voice (and its data block) back.
TEST_P(DsoundTest, FailedCreationsGiveTheirVoiceAndBlockBack) {
  std::vector<uint32_t> big, small;
  while (uint32_t va = xbox_GuestAlloc(4096, 32)) big.push_back(va);
  while (uint32_t va = xbox_GuestAlloc(32, 32)) small.push_back(va);
  ASSERT_FALSE(big.empty());
  describe(0, 0, 0, 0);  // no data block: the voice is taken, then the object does not fit
  guest_write32(OUT, 0x5A5A5A5A);
  // Twice as many attempts as there are voices, all failing for lack of memory. Running out of
  // voices might look the same from here, which is why the loop below inspects every voice as
  // well.
  for (int i = 0; i < 2 * MIXER_VOICE_COUNT; i++)
    ASSERT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT, 0}), DSOUND_OUT_OF_MEMORY) << i;
  EXPECT_EQ(word(OUT), 0x5A5A5A5Au);
  // Voice numbers run from 1 to MIXER_VOICE_COUNT inclusive.
  for (int32_t v = 1; v <= MIXER_VOICE_COUNT; v++) {
    MixerVoice snap{};
    mixer_voice_snapshot(v, &snap);
    ASSERT_FALSE(snap.in_use) << "voice " << v << " kept";
  }
  // A hole that holds the data block alone: the object fails and the block goes back as well.
  xbox_GuestFree(big.back());
  // The 4096-byte data block fits the freed hole exactly and leaves no room for the object, so the
  // failure now comes after both the voice and the block were taken.
  describe(0, 4096, 0, 0);
  for (int i = 0; i < 4; i++) EXPECT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT, 0}), DSOUND_OUT_OF_MEMORY);
  describe(0, 0, 0, 0);
  // This creation needs room for the object only, and the one hole available is the one the failed
  // attempts used. A block left behind by any of them would make it fail.
  EXPECT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT, 0}), 0u) << "the block's room was given back";
  EXPECT_NE(dsound_buffer_voice_of(word(OUT)), 0u);
}

TEST_P(DsoundTest, TracedBufferCallsLogTheirLines) {
  // The variable has to be set before the first hook call, since the switch is read once and then
  // kept.
  mixer_test_setenv("KVR_DSOUND_TRACE", "1");
  pcm_format(1, 1, 22050, 16);
  describe(0, 44100, WAVE, 0);
  ASSERT_EQ(call("dsound_hook_CreateSoundBuffer", {0, DESC, OUT, 0}), 0u);
  uint32_t buffer = word(OUT);
  char line[160];
  snprintf(line, sizeof line, "dsound: CreateSoundBuffer flags 0x0, 44100 bytes, pcm16 1 ch 22050 Hz, 2 bins -> 0x%08x",
           buffer);
  EXPECT_TRUE(log.has(line));
  // With tracing on, creation also logs one indented line for each mix bin of the voice. The
  // buffer has the default bins, so bin 1 appears with volume 0.
  snprintf(line, sizeof line, "dsound:   0x%08x bin 1 volume 0", buffer);
  EXPECT_TRUE(log.has(line));
  EXPECT_EQ(call("dsound_hook_Play", {buffer, 0, 0, 2}), 0u);
  snprintf(line, sizeof line, "dsound: Play 0x%08x flags 0x2", buffer);
  EXPECT_TRUE(log.has(line));
  EXPECT_EQ(call("dsound_hook_Release", {buffer}), 0u);
  snprintf(line, sizeof line, "dsound: Release 0x%08x (voice %d) -> 0", buffer, 1);
  EXPECT_EQ(log.count("dsound: Release "), 1);
  mixer_test_setenv("KVR_DSOUND_TRACE", nullptr);
}

// ---- sound streams ----

enum : uint32_t {
  SDESC = 0x102000,   // a stream description
  PACKETS = 0x103000, // media packets, 32 bytes apart
  WORDS = 0x104000,   // their completed-size and status words, 8 bytes apart
  SAMPLES = 0x110000, // sample data
  // The status word of a packet that Process accepted and that has not finished playing.
  PENDING = 0x8000000A,
  // The status word of a packet that a flush or the last release took out of the queue before it
  // was played.
  FLUSHED = 0x80004004,
};

class DsoundStreamTest : public DsoundTest {
 protected:
  // Fills the stream description and creates the stream. The result is the stream's address, or 0
  // when the hook refuses, so tests can check for failure with a single comparison.
  uint32_t create_stream(uint32_t max, uint32_t wave = WAVE, uint32_t callback = 0, uint32_t out = OUT + 0x80) {
    guest_write32(SDESC + 4, max);
    guest_write32(SDESC + 8, wave);
    guest_write32(SDESC + 12, callback);
    guest_write32(SDESC + 16, 0);
    guest_write32(SDESC + 20, 0);
    uint32_t eax = call("dsound_hook_create_stream", {SDESC, out});
    return eax == 0 ? word(out) : 0;
  }
  // Packet i: size bytes of sample data, its words at WORDS + 8 i (completed size, status).
  uint32_t packet(uint32_t i, uint32_t size, uint32_t event = 0) {
    // Every index has its own packet, words and sample area, so many packets can be queued at once
    // without sharing memory. Using an index again rewrites its packet and resets its words.
    uint32_t p = PACKETS + 32 * i;
    guest_write32(p, SAMPLES + 0x1000 * i);
    guest_write32(p + 4, size);
    guest_write32(p + 8, WORDS + 8 * i);
    guest_write32(p + 12, WORDS + 8 * i + 4);
    guest_write32(p + 16, event);
    // The two marker values differ from anything the hooks write, so a test can see whether a
    // packet's words were touched at all.
    guest_write32(WORDS + 8 * i, 0x11111111);
    guest_write32(WORDS + 8 * i + 4, 0x22222222);
    return p;
  }
  uint32_t completed(uint32_t i) { return word(WORDS + 8 * i); }
  uint32_t status(uint32_t i) { return word(WORDS + 8 * i + 4); }
  void mix(int32_t frames) {
    // Room for 256 stereo frames, so longer runs are mixed in pieces: 1000 frames take three calls
    // of 256 and one of 232. The mixed sound is thrown away, as the tests look only at the
    // packets' words.
    std::vector<float> out(2 * 256);
    while (frames > 0) {
      int32_t n = frames < 256 ? frames : 256;
      mixer_mix(out.data(), n, 2);
      frames -= n;
    }
  }
  // Mixing runs on this thread alone: the output the first creation opened is closed again.
  void quiet() { mixer_shutdown(); }
};

// The derived fixture needs its own instantiation, because the one for DsoundTest does not cover
// its tests.
INSTANTIATE_TEST_SUITE_P(Programs, DsoundStreamTest, ::testing::Values(0, 1));

TEST_P(DsoundStreamTest, PacketsPlayInOrderAndWriteTheirCompletionBack) {
  pcm_format(1, 1, 48000, 16);
  uint32_t stream = create_stream(8);
  ASSERT_NE(stream, 0u);
  EXPECT_TRUE(mixer_has_device() || mixer_silent_running()) << "a stream before DirectSoundCreate starts the mixer";
  // With the output closed, packets advance only when the test calls mix(), so the frame counts
  // below are exact.
  quiet();
  // A stream begins with a fixed value that differs between the programs, which puts its tag at
  // offset 4. The voice number follows at 8, the reference count at 12 and the slot number at 16.
  EXPECT_EQ(word(stream), program() == 0 ? 0x32DD9Cu : 0x7B704Cu);
  EXPECT_EQ(std::string((const char *)memory_.host(stream + 4), 4), "TSRS");
  EXPECT_EQ(word(stream + 12), 1u);
  char line[120];
  snprintf(line, sizeof line, "dsound: stream 0x%08x: pcm16 1 ch 48000 Hz, 8 packets", stream);
  EXPECT_TRUE(log.has(line));
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t p = packet(i, 480);  // 240 frames each
    EXPECT_EQ(completed(i), 0x11111111u);
    EXPECT_EQ(call("dsound_hook_stream_Process", {stream, p, 0}), 0u);
    // Process itself replaces both markers, giving a completed size of 0 and the pending status,
    // before any mixing has happened.
    EXPECT_EQ(completed(i), 0u);
    EXPECT_EQ(status(i), PENDING);
  }
  // Packet 0 lasts 240 frames, so 200 frames leave it unfinished. The next 50 bring the total to
  // 250, which completes it and starts packet 1. Another 240 reach 490, past the end of packet 1
  // at 480.
  mix(200);
  EXPECT_EQ(status(0), PENDING) << "not played yet";
  mix(50);
  EXPECT_EQ(status(0), 0u);
  EXPECT_EQ(completed(0), 480u);
  EXPECT_EQ(status(1), PENDING) << "packets play in order";
  mix(240);
  EXPECT_EQ(completed(1), 480u);
  EXPECT_EQ(status(1), 0u);
  EXPECT_EQ(status(2), PENDING);
  // This runs far beyond the last packet, which ends at frame 720, so the stream also has to cope
  // with an empty queue.
  mix(1000);
  EXPECT_EQ(completed(2), 480u);
  EXPECT_EQ(status(2), 0u);
  EXPECT_EQ(call("dsound_hook_stream_release", {stream}), 0u);
  EXPECT_EQ(word(stream + 4), 0u);
  EXPECT_EQ(call("dsound_hook_stream_check", {stream}), DSOUND_INVALID_CALL);
}

TEST_P(DsoundStreamTest, QueueLimitsFlushAndUnmappedWords) {
  pcm_format(1, 2, 48000, 16);
  // A maximum of 0 packets still gives a queue of one, so the first packet is accepted and the
  // second refused.
  uint32_t one = create_stream(0);
  quiet();
  EXPECT_EQ(call("dsound_hook_stream_Process", {one, packet(0, 400), 0}), 0u);
  EXPECT_EQ(call("dsound_hook_stream_Process", {one, packet(1, 400), 0}), DSOUND_INVALID_CALL);
  EXPECT_EQ(status(1), 0x22222222u) << "a refused packet is not touched";
  EXPECT_EQ(completed(1), 0x11111111u);
  EXPECT_EQ(call("dsound_hook_stream_get_status", {one, OUT}), 0u);
  // 0 means that the queue is full and takes no packet at present.
  EXPECT_EQ(word(OUT), 0u);

  // A request for 100 packets is cut to 64, so the 65th packet, index 64, must be refused.
  uint32_t many = create_stream(100);
  quiet();
  for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(call("dsound_hook_stream_Process", {many, packet(i, 4), 0}), 0u) << i;
  EXPECT_EQ(call("dsound_hook_stream_Process", {many, packet(64, 4), 0}), DSOUND_INVALID_CALL);
  EXPECT_EQ(status(64), 0x22222222u);
  EXPECT_EQ(call("dsound_hook_stream_flush", {many}), 0u);
  for (uint32_t i = 0; i < 64; i++) {
    EXPECT_EQ(status(i), FLUSHED) << i;
    EXPECT_EQ(completed(i), 0u) << i;
  }
  EXPECT_EQ(call("dsound_hook_stream_get_status", {many, OUT}), 0u);
  // After the flush there is room again, which the status reports as 1.
  EXPECT_EQ(word(OUT), 1u);
  EXPECT_EQ(call("dsound_hook_stream_get_info", {many, OUT}), 0u);
  EXPECT_EQ(word(OUT), 5u);
  EXPECT_EQ(word(OUT + 4), 4u) << "16-bit stereo frames";
  EXPECT_EQ(call("dsound_hook_stream_get_info", {many, 0}), DSOUND_INVALID_CALL);

  // Completion words outside guest memory are never written, by Process or by the mixing.
  uint32_t p = packet(0, 400);
  guest_write32(p + 8, UNMAPPED);
  guest_write32(p + 12, 0xFFFFFFFE);  // the word would wrap past 4 GiB
  EXPECT_EQ(call("dsound_hook_stream_Process", {many, p, 0}), 0u);
  // The 400 bytes are 100 stereo frames, so 200 frames carry the mixer past the point where the
  // packet completes and its words would be written.
  mix(200);
  EXPECT_EQ(call("dsound_hook_stream_release", {many}), 0u);
  EXPECT_EQ(call("dsound_hook_stream_Process", {many, packet(1, 4), 0}), DSOUND_INVALID_CALL);
}

TEST_P(DsoundStreamTest, ReleaseFlushesQueuedPackets) {
  pcm_format(1, 1, 48000, 16);
  uint32_t stream = create_stream(4);
  quiet();
  EXPECT_EQ(call("dsound_hook_stream_add_ref", {stream}), 2u);
  guest_write32(BINS, 1);
  guest_write32(BINS + 4, PAIRS);
  guest_write32(PAIRS, 1), guest_write32(PAIRS + 4, (uint32_t)-300);
  EXPECT_EQ(call("dsound_hook_stream_set_mix_bins", {stream, BINS}), 0u);
  EXPECT_EQ(call("dsound_hook_stream_SetVolume", {stream, (uint32_t)-600}), 0u);
  EXPECT_EQ(call("dsound_hook_stream_pause", {stream, 1}), 0u);
  MixerVoice v{};
  // The stream keeps its voice number at offset 8, which allows its settings to be read straight
  // from the mixer.
  ASSERT_TRUE(mixer_voice_snapshot((int32_t)word(stream + 8), &v));
  EXPECT_EQ(v.fmt.bin_count, 1);
  EXPECT_EQ(v.fmt.bins[0].bin, 1u);
  EXPECT_EQ(v.fmt.bins[0].volume, -300);
  EXPECT_FLOAT_EQ(v.volume_gain, mixer_millibels_to_gain(-600));
  EXPECT_TRUE(v.paused);
  EXPECT_EQ(call("dsound_hook_stream_pause", {stream, 0}), 0u);
  EXPECT_EQ(call("dsound_hook_stream_SetVolume", {UNMAPPED, 0}), 0u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(call("dsound_hook_stream_Process", {stream, packet(i, 64), 0}), 0u);
  // One of the two references is left, so the stream lives on and its packets stay queued. Only
  // the release that reaches 0 flushes them.
  EXPECT_EQ(call("dsound_hook_stream_release", {stream}), 1u);
  EXPECT_EQ(status(0), PENDING);
  EXPECT_EQ(call("dsound_hook_stream_release", {stream}), 0u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(status(i), FLUSHED) << i;
  // A further release or add_ref on the freed stream answers 0 and must not bring the count back
  // to life.
  EXPECT_EQ(call("dsound_hook_stream_release", {stream}), 0u);
  EXPECT_EQ(call("dsound_hook_stream_add_ref", {stream}), 0u);
}

TEST_P(DsoundStreamTest, ThirtyTwoSlotsAndTheirReuse) {
  pcm_format(0x69, 1, 44100, 4, 2, 64);
  std::vector<uint32_t> streams;
  for (uint32_t i = 0; i < 32; i++) {
    // Each stream gets an out word of its own, so the creations do not overwrite one another's
    // result.
    streams.push_back(create_stream(4, WAVE, 0, OUT + 0x100 + 4 * i));
    ASSERT_NE(streams.back(), 0u) << i;
    EXPECT_EQ(word(streams.back() + 16), i);
  }
  quiet();
  EXPECT_EQ(call("dsound_hook_stream_get_info", {streams[0], OUT}), 0u);
  EXPECT_EQ(word(OUT + 4), 36u) << "a mono ADPCM block";
  guest_write32(OUT, 0x5A5A5A5A);
  // The description in SDESC is still the one from the last successful call, so the 33rd creation
  // can fail only because no slot is free. The out word must stay as it was.
  EXPECT_EQ(call("dsound_hook_create_stream", {SDESC, OUT}), DSOUND_OUT_OF_MEMORY);
  EXPECT_EQ(word(OUT), 0x5A5A5A5Au);
  EXPECT_EQ(call("dsound_hook_stream_release", {streams[7]}), 0u);
  uint32_t again = create_stream(4);
  ASSERT_NE(again, 0u);
  EXPECT_EQ(word(again + 16), 7u) << "the freed slot is taken again";
  quiet();
}

TEST_P(DsoundStreamTest, CallbacksAndEventsAreNoticedOnce) {
  pcm_format(1, 1, 48000, 16);
  uint32_t plain = create_stream(8);
  quiet();
  // Three packets carry an event on a stream without a callback: the event notice appears once and
  // the callback notice not at all.
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(call("dsound_hook_stream_Process", {plain, packet(i, 4, 0x1234), 0}), 0u);
  EXPECT_EQ(log.count("dsound: stream packet completion events used by the game"), 1);
  EXPECT_EQ(log.count("dsound: stream packet callbacks used by the game"), 0);
  dsound_test_reset(program());
  log.clear();
  // With a callback on the stream, the packet's event is not reported; only the callback notice is
  // logged. The reset above was needed to empty the notice table first.
  uint32_t with_callback = create_stream(8, WAVE, 0x2C0000);
  quiet();
  EXPECT_EQ(call("dsound_hook_stream_Process", {with_callback, packet(3, 4, 0x1234), 0}), 0u);
  EXPECT_EQ(log.count("dsound: stream packet callbacks used by the game"), 1);
  EXPECT_EQ(log.count("dsound: stream packet completion events used by the game"), 0);
  pcm_format(3, 1, 48000, 16);
  EXPECT_NE(create_stream(8), 0u);
  quiet();
  EXPECT_TRUE(log.has("dsound: stream format 0x0003, treating as PCM"));
}

// A stream creation that fails once it holds a voice gives the voice back.
TEST_P(DsoundStreamTest, FailedCreationsGiveTheirVoiceBack) {
  pcm_format(1, 1, 48000, 16);
  ASSERT_NE(create_stream(8), 0u);  // the mixer is started before the heap is full
  quiet();
  std::vector<uint32_t> big;
  while (uint32_t va = xbox_GuestAlloc(4096, 32)) big.push_back(va);
  // These small blocks are not remembered, since freeing one large block later gives all the room
  // the test needs.
  while (xbox_GuestAlloc(32, 32)) {
  }
  // More failures than there are voices, so a voice lost at each attempt would leave none for the
  // creation that follows.
  for (int i = 0; i < MIXER_VOICE_COUNT + 10; i++) {
    guest_write32(SDESC + 4, 8);
    ASSERT_EQ(call("dsound_hook_create_stream", {SDESC, OUT}), DSOUND_OUT_OF_MEMORY) << i;
  }
  xbox_GuestFree(big.back());
  EXPECT_NE(create_stream(8), 0u) << "voices and slots were given back";
  quiet();
}
}  // namespace
