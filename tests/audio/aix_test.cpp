// The AIX/ADX decoder: round trips through the test encoder (sine and noise, mono and stereo), two
// frames decoded by hand, the predictor's coefficients, and the container's chunk and the
// stream header's cases as tables, on files in memory and on disk.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "aix_writer.h"
#include "audio/aix.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

// The destructor frees the samples even when an ASSERT leaves the test early. It also runs on
// tracks that failed to load or were already freed, so aix_free has to accept those.
struct Loaded {
  AixSoundtrack track{};
  ~Loaded() { aix_free(&track); }
};

// A stream's frame count is per channel and its samples are interleaved, so the length is frames
// times channels; the cast widens the product before it is formed. The result is a copy and stays
// valid after the track is freed.
std::vector<int16_t> samples_of(const AixSoundtrack &t, uint32_t stream) {
  const int16_t *p = t.stream_samples[stream];
  return std::vector<int16_t>(p, p + (size_t)t.stream_frames[stream] * t.stream_channels[stream]);
}

// Ratio of signal power to error power in decibels: 45 dB means the error holds about 1/31600 of
// the signal's power, 12 dB about 1/16. The decoded samples must be at least as many as the
// source, which callers check first.
double snr_db(const std::vector<int16_t> &source, const std::vector<int16_t> &decoded) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < source.size(); i++) {
    signal += (double)source[i] * source[i];
    noise += ((double)decoded[i] - source[i]) * ((double)decoded[i] - source[i]);
  }
  // An exact copy has no error at all, and the floor of 1e-9 keeps the division finite.
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// Silence, then 100 ms of white noise at a quarter of full scale, then silence.
std::vector<int16_t> noise_burst(uint32_t channels, uint32_t frames, uint32_t seed) {
  // The fixed seed makes each run draw the same sequence, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 8192.0);
  std::vector<int16_t> out(frames * channels);
  // With 19200 frames the burst covers 4800 up to 9600, and a shorter signal cuts it at its end.
  // Values beyond four standard deviations would not fit 16 bits, so they are clamped before the
  // cast.
  for (uint32_t n = frames / 4; n < frames / 4 + 4800 && n < frames; n++)
    for (uint32_t c = 0; c < channels; c++) out[n * channels + c] = (int16_t)std::clamp(noise(rng), -32768.0, 32767.0);
  return out;
}

AixBytes one_stream_file(const AixBytes &stream) { return aix_writer_file({stream}); }

TEST(AixRoundTrip, DecodedStreamsEqualTheEncodersReconstructionAndStayNearTheSource) {
  struct Case {
    const char *what;
    uint32_t channels;
    std::vector<int16_t> source;
    // The 4-bit codec's quantisation error for this signal: a tone, which the predictor follows,
    // keeps 45 dB (the encoder reaches about 56 to 63); white noise, which it cannot predict,
    // keeps 12 dB (about 14).
    double min_snr_db;
  };
  const Case cases[] = {
      {"sine, mono", 1, aix_writer_tones({440}, 48000, 9600, 16000), 45.0},
      {"sines, stereo", 2, aix_writer_tones({440, 1250}, 48000, 9600, 16000), 45.0},
      {"noise burst, mono", 1, noise_burst(1, 19200, 1), 12.0},
      {"noise burst, stereo", 2, noise_burst(2, 19200, 2), 12.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int16_t> expected;
    AixBytes file = one_stream_file(adx_writer_encode(c.source, c.channels, AdxWriterHeader{}, &expected));
    Loaded l;
    ASSERT_TRUE(aix_load_memory(file.data(), file.size(), &l.track));
    ASSERT_EQ(l.track.stream_count, 1u);
    EXPECT_EQ(l.track.stream_channels[0], c.channels);
    EXPECT_EQ(l.track.stream_rates[0], 48000u);
    ASSERT_EQ(l.track.stream_frames[0], c.source.size() / c.channels);
    std::vector<int16_t> decoded = samples_of(l.track, 0);
    // The codec loses precision, so the exact comparison is with what the encoder says a decoder
    // must produce. The noise limit then guards against an encoder and decoder that agree on
    // something far from the source.
    EXPECT_EQ(decoded, expected);
    EXPECT_GE(snr_db(c.source, decoded), c.min_snr_db);
  }
}

TEST(AixRoundTrip, ThreeInterleavedStereoStreamsComeBackApart) {
  std::vector<AixBytes> streams;
  // The vector has its full size before the loop, so the addresses handed to the encoder stay
  // valid.
  std::vector<std::vector<int16_t>> expected(3);
  for (int s = 0; s < 3; s++)
    streams.push_back(adx_writer_encode(aix_writer_tones({100.0 + 200 * s, 150.0 + 200 * s}, 48000, 4800 + 480 * s, 12000),
                                        2, AdxWriterHeader{}, &expected[s]));
  // A stereo frame takes 36 bytes, two blocks of 18, and 300 / 36 is 8.3, so frames straddle
  // pieces and must be joined before decoding. The streams differ in pitch and length, which
  // exposes any mix-up.
  AixBytes file = aix_writer_file(streams, 300);  // pieces that cut frames apart
  Loaded l;
  ASSERT_TRUE(aix_load_memory(file.data(), file.size(), &l.track));
  ASSERT_EQ(l.track.stream_count, 3u);
  for (uint32_t s = 0; s < 3; s++) EXPECT_EQ(samples_of(l.track, s), expected[s]) << "stream " << s;
}

// Two frames whose samples were worked out by hand for the coefficients 7400 and -3342 (cutoff
// 500 Hz at 48 kHz): the first settles at -6, which the arithmetic shift rounds down to (a
// division would give -5); the second reaches both ends of the 16-bit range.
TEST(AixDecode, TwoFramesDecodedByHand) {
  // Scale word 3 means scale 4, so the first sample is 7 x 4 = 28. The second is -8 x 4 plus the
  // prediction 7400 x 28 >> 12 = 50, giving 18. Once the codes are 0, -6 predicts itself: -6 x
  // (7400 - 3342) / 4096 = -5.94, rounded down to -6.
  AdxWriterFrame f0{0x0003, {7, -8, 1, 0, -1, 3, -3, 2}};
  // Scale 0x7FF + 1 = 2048 gives 7 x 2048 - 6 = 14330, with the history carried over from the
  // first frame. The next sum, 40230, is clamped to 32767, and the clamped value feeds later
  // predictions: 32463 - 8 x 2048 = 16079.
  AdxWriterFrame f1{0x07FF, {7, 7, 7, -8, -8, -8, 0, 0, 3, -2}};
  // At the ceiling the prediction is 32463, and each code of 1 adds 2048, so the clamp holds the
  // rest at 32767.
  for (int i = 10; i < 32; i++) f1.codes[i] = 1;
  const int16_t expected[64] = {
      28,     18,     13,     8,      -1,     3,      -6,     -6,     -6,     -6,     -6,     -6,     -6,
      -6,     -6,     -6,     -6,     -6,     -6,     -6,     -6,     -6,     -6,     -6,     -6,     -6,
      -6,     -6,     -6,     -6,     -6,     -6,     14330,  32767,  32767,  16079,  -14071, -32768, -32768,
      -32464, -25771, -24167, -20587, -15428, -9028,  -1675,  6387,   14953,  23851,  32767,  32767,  32767,
      32767,  32767,  32767,  32767,  32767,  32767,  32767,  32767,  32767,  32767,  32767,  32767};
  AixBytes adx = adx_writer_from_frames(1, {f0, f1}, AdxWriterHeader{}, 64);
  AixSoundtrack t{};
  ASSERT_TRUE(aix_decode_adx(adx.data(), adx.size(), &t, 0));
  ASSERT_EQ(t.stream_frames[0], 64u);
  EXPECT_EQ(samples_of(t, 0), std::vector<int16_t>(expected, expected + 64));
  aix_free(&t);
}

// Both coefficients come from one number c between 0 and 1, as 8192 c and -4096 c^2. A cutoff of 0
// makes c exactly 1, hence 8192 and -4096, and a higher cutoff lowers c. The results must match
// exactly, since a difference of one would alter decoded samples.
TEST(AixDecode, CoefficientsFromTheCutoff) {
  struct Case {
    uint32_t cutoff, rate;
    int32_t c1, c2;
  };
  const Case cases[] = {
      {500, 48000, 7400, -3342},  // c^2 x -4096 is -3342.59: truncated towards zero
      {0, 48000, 8192, -4096},
      {500, 44100, 7334, -3283},
      {4000, 22050, 1783, -194},
  };
  for (const Case &c : cases) {
    int32_t c1 = 0, c2 = 0;
    aix_coefficients(c.cutoff, c.rate, &c1, &c2);
    EXPECT_EQ(c1, c.c1) << c.cutoff << " Hz at " << c.rate;
    EXPECT_EQ(c2, c.c2) << c.cutoff << " Hz at " << c.rate;
  }
}

// 100 frames (3200 samples) of one stream with a header changed by the case.
TEST(AixDecode, HeaderCases) {
  // The tone fills 100 blocks of 32 samples. The header's sample count can only shorten that: 1000
  // stops inside block 32, 5000 is more than the stream holds, and 0 means that no count is given.
  const std::vector<int16_t> tone = aix_writer_tones({1000}, 48000, 3200, 8000);
  struct Case {
    const char *what;
    void (*change)(AdxWriterHeader *);
    bool ok;
    uint32_t frames;
    const char *message;  // the line logged, or null for none
  };
  const Case cases[] = {
      {"plain", [](AdxWriterHeader *) {}, true, 3200, nullptr},
      {"type 4", [](AdxWriterHeader *h) { h->type = 4; }, false, 0,
       "aix: stream 0 is not plain ADX (type 4, frame 18, bits 4, 1 ch)"},
      {"frames of 17 bytes", [](AdxWriterHeader *h) { h->frame_bytes = 17; }, false, 0,
       "aix: stream 0 is not plain ADX (type 3, frame 17, bits 4, 1 ch)"},
      {"3 bits", [](AdxWriterHeader *h) { h->bits = 3; }, false, 0,
       "aix: stream 0 is not plain ADX (type 3, frame 18, bits 3, 1 ch)"},
      {"rate 0", [](AdxWriterHeader *h) { h->rate = 0; }, false, 0,
       "aix: stream 0 is not plain ADX (type 3, frame 18, bits 4, 1 ch)"},
      {"flags 8", [](AdxWriterHeader *h) { h->flags = 8; }, false, 0, "aix: stream 0 is encrypted"},
      {"flags 9", [](AdxWriterHeader *h) { h->flags = 9; }, false, 0, "aix: stream 0 is encrypted"},
      {"flags 7", [](AdxWriterHeader *h) { h->flags = 7; }, true, 3200, nullptr},
      {"1000 samples given", [](AdxWriterHeader *h) { h->header_samples = 1000; }, true, 1000, nullptr},
      {"0 samples given", [](AdxWriterHeader *h) { h->header_samples = 0; }, true, 3200, nullptr},
      {"more samples given than held", [](AdxWriterHeader *h) { h->header_samples = 5000; }, true, 3200, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AdxWriterHeader h;
    c.change(&h);
    std::vector<int16_t> expected;
    AixBytes adx = adx_writer_encode(tone, 1, h, &expected);
    LogCapture log;
    AixSoundtrack t{};
    EXPECT_EQ(aix_decode_adx(adx.data(), adx.size(), &t, 0), c.ok);
    EXPECT_EQ(t.stream_frames[0], c.frames);
    if (c.ok) {
      std::vector<int16_t> decoded = samples_of(t, 0);
      // The comparison runs over the decoded length, because a header count of 1000 leaves fewer
      // samples than the encoder's 3200.
      EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), expected.begin()));
    } else {
      EXPECT_EQ(t.stream_samples[0], nullptr);
    }
    if (c.message) EXPECT_TRUE(log.has(c.message)) << c.message;
    else EXPECT_EQ(log.count_prefix("aix:"), 0);
    aix_free(&t);
  }
  // Frames said to start past the stream's end.
  AixBytes adx = adx_writer_encode(tone, 1, AdxWriterHeader{}, nullptr);
  AixBytes late = adx;
  // Bytes 2 and 3 hold the offset of the first frame. 0xFFFF lies far beyond the roughly 1800
  // bytes of this stream, so it must be refused before anything is read there.
  late[2] = 0xFF, late[3] = 0xFF;
  LogCapture log;
  AixSoundtrack t{};
  EXPECT_FALSE(aix_decode_adx(late.data(), late.size(), &t, 0));
  EXPECT_TRUE(log.has("aix: stream 0 is not plain ADX (type 3, frame 18, bits 4, 1 ch)"));
  // The log is emptied so that the count below sees only the silent refusals.
  log.clear();
  // Too short or without the 0x80 0x00 mark: refused without a line.
  AixBytes unmarked = adx;
  unmarked[1] = 1;
  EXPECT_FALSE(aix_decode_adx(adx.data(), 19, &t, 0));
  EXPECT_FALSE(aix_decode_adx(unmarked.data(), unmarked.size(), &t, 0));
  // Valid stream indexes end at AIX_MAX_STREAMS - 1, so this one would write past the track's
  // arrays.
  EXPECT_FALSE(aix_decode_adx(adx.data(), adx.size(), &t, AIX_MAX_STREAMS));
  EXPECT_EQ(log.count_prefix("aix:"), 0);
}

TEST(AixDecode, ChannelCountsOutsideOneAndTwoAreRefused) {
  for (uint32_t channels : {0u, 3u}) {
    AixBytes adx = adx_writer_header(channels, 32, AdxWriterHeader{});
    // One 18-byte block for each of three channels is present, so the refusal comes from the
    // channel count and not from missing data. Stream index 2 shows that the message names the
    // right stream.
    adx.resize(adx.size() + 18 * 3, 0);
    LogCapture log;
    AixSoundtrack t{};
    EXPECT_FALSE(aix_decode_adx(adx.data(), adx.size(), &t, 2));
    EXPECT_TRUE(log.has("aix: stream 2 is not plain ADX (type 3, frame 18, bits 4, " + std::to_string(channels) +
                        " ch)"));
  }
}

TEST(AixDecode, ScaleWords) {
  // Scale word 0 is scale 1 and 0x1FFF scale 8192 (a first code of 1 gives the scale itself, the
  // history being 0); 0x8000 ends the stream, keeping the frames before it.
  struct Case {
    uint16_t word;
    uint32_t frames;
    int16_t first;
  };
  const Case cases[] = {{0x0000, 96, 1}, {0x1FFF, 96, 8192}, {0x8000, 32, 0}};
  for (const Case &c : cases) {
    // A lead frame of zero codes leaves the history at 0, so sample 32, the first of the probe
    // frame, is the code times the scale with no prediction in it.
    AdxWriterFrame lead{0x0000, {}};
    AdxWriterFrame probe{c.word, {1}};
    AixBytes adx = adx_writer_from_frames(1, {lead, probe, lead}, AdxWriterHeader{}, 0);
    AixSoundtrack t{};
    ASSERT_TRUE(aix_decode_adx(adx.data(), adx.size(), &t, 0)) << c.word;
    EXPECT_EQ(t.stream_frames[0], c.frames) << c.word;
    // After an end mark only 32 samples exist, so index 32 may not be read.
    if (!(c.word & 0x8000)) {
      EXPECT_EQ(t.stream_samples[0][32], c.first) << c.word;
    }
    aix_free(&t);
  }
  // In a stereo stream the end mark of the second channel ends the frame for both.
  std::vector<AdxWriterFrame> frames = {{0, {2}}, {0, {3}}, {0, {4}}, {0x8000, {}}};
  AixBytes adx = adx_writer_from_frames(2, frames, AdxWriterHeader{}, 0);
  AixSoundtrack t{};
  ASSERT_TRUE(aix_decode_adx(adx.data(), adx.size(), &t, 0));
  EXPECT_EQ(t.stream_frames[0], 32u);
  EXPECT_EQ(t.stream_samples[0][0], 2);
  EXPECT_EQ(t.stream_samples[0][1], 3);
  aix_free(&t);
}

// ---- the container ----

AixBytes chunk(const char tag[4], const AixBytes &body) {
  AixBytes b;
  aix_writer_chunk(&b, tag, body);
  return b;
}

AixBytes operator+(AixBytes a, const AixBytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AixContainer, ChunkCases) {
  std::vector<int16_t> reconstruction;
  const AixBytes stream = adx_writer_encode(aix_writer_tones({500, 700}, 48000, 640, 8000), 2, AdxWriterHeader{},
                                            &reconstruction);
  const AixBytes head = chunk("AIXF", AixBytes(24, 0));
  const AixBytes end = chunk("AIXE", AixBytes(8, 0));
  // Wraps the stream's bytes from one offset up to, not including, another as a piece of the given
  // stream.
  auto piece = [&](uint8_t index, size_t from, size_t to) {
    return chunk("AIXP", aix_writer_piece(index, 1, stream.data() + from, to - from));
  };
  const size_t half = stream.size() / 2;
  const AixBytes whole = piece(0, 0, half) + piece(0, half, stream.size());
  AixBytes truncated = head + piece(0, 0, half) + piece(0, half, stream.size());
  // The last chunk now claims more bytes than remain, so the whole second piece is left out and
  // not just the ten missing bytes.
  truncated.resize(truncated.size() - 10);
  AixBytes wrapping = chunk("JUNK", {});
  // Taken in 32 bits, this size would move the scan forward by nothing, and it would meet the same
  // chunk forever.
  wrapping[4] = 0xFF, wrapping[5] = 0xFF, wrapping[6] = 0xFF, wrapping[7] = 0xF8;  // 8 + size wraps to 0
  struct Case {
    const char *what;
    AixBytes file;
    bool ok;
    uint32_t streams, frames;  // of a successful load; frames of stream 0
  };
  // What the first piece alone decodes to: the 32 bytes before the frames are taken off, and the
  // integer division drops the frame cut in two. A half of 400 bytes would give 368 / 36 = 10
  // frames, 320 samples.
  const uint32_t all = 640, first_half = (uint32_t)((half - 32) / 36 * 32);
  // Streams have to start at index 0, so data for stream 3 or stream 1 alone fails the load.
  // Unknown tags, an index out of range and a piece body too short for its own header are skipped.
  // Broken sizes and AIXE end the scan but keep the pieces read before them.
  const Case cases[] = {
      {"one stream in two pieces", head + whole + end, true, 1, all},
      {"only AIXF and AIXE", head + end, false, 0, 0},
      {"no AIXE", head + whole, true, 1, all},
      {"stream 3 alone", head + piece(3, 0, stream.size()) + end, false, 0, 0},
      {"index 9 ignored", head + whole + piece(9, 0, stream.size()) + end, true, 1, all},
      {"a body of 7 bytes skipped", head + chunk("AIXP", AixBytes(7, 1)) + whole + end, true, 1, all},
      {"other tags skipped", head + chunk("AIXQ", AixBytes(5, 0)) + whole + end, true, 1, all},
      {"a truncated body ends the scan", truncated, true, 1, first_half},
      {"nothing after AIXE is read", head + piece(0, 0, half) + end + piece(0, half, stream.size()), true, 1,
       first_half},
      {"size 0xFFFFFFF8 ends the scan", head + piece(0, 0, half) + wrapping + piece(0, half, stream.size()), true, 1,
       first_half},
      {"a piece of stream 1 only: stream 0 is empty", head + piece(1, 0, stream.size()) + end, false, 0, 0},
      {"no AIXF magic", chunk("AIXG", AixBytes(24, 0)) + whole + end, false, 0, 0},
      {"fewer than 8 bytes", AixBytes{'A', 'I', 'X', 'F', 0, 0, 0}, false, 0, 0},
      {"a header of 8 bytes", AixBytes{'A', 'I', 'X', 'F', 0, 0, 0, 0}, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Loaded l;
    EXPECT_EQ(aix_load_memory(c.file.data(), c.file.size(), &l.track), c.ok);
    EXPECT_EQ(l.track.stream_count, c.streams);
    EXPECT_EQ(l.track.stream_frames[0], c.frames);
    if (c.ok) {
      std::vector<int16_t> decoded = samples_of(l.track, 0);
      EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), reconstruction.begin()));
    } else {
      // A failed load leaves no sample pointer behind, so a caller has nothing to free or play by
      // mistake.
      for (int16_t *p : l.track.stream_samples) EXPECT_EQ(p, nullptr);
    }
  }
}

// Stream 0 is sound and would load alone. The refusal of stream 1 must take it away too, or the
// caller would get a soundtrack with a part missing.
TEST(AixContainer, AFailedStreamFailsTheWholeLoad) {
  std::vector<int16_t> tone = aix_writer_tones({500, 700}, 48000, 640, 8000);
  AdxWriterHeader encrypted;
  encrypted.flags = 9;
  AixBytes file = aix_writer_file({adx_writer_encode(tone, 2, AdxWriterHeader{}, nullptr),
                                   adx_writer_encode(tone, 2, encrypted, nullptr)});
  LogCapture log;
  Loaded l;
  EXPECT_FALSE(aix_load_memory(file.data(), file.size(), &l.track));
  EXPECT_EQ(l.track.stream_count, 0u);
  EXPECT_EQ(l.track.stream_samples[0], nullptr);
  EXPECT_TRUE(log.has("aix: stream 1 is encrypted"));
}

TEST(AixContainer, FilesOnDisk) {
  TempDir dir;
  std::vector<int16_t> expected;
  AixBytes file = aix_writer_file({adx_writer_encode(aix_writer_tones({300}, 48000, 960, 9000), 1, AdxWriterHeader{},
                                                     &expected)});
  // The string is built from a range and not from a C string, so zero bytes in the file are kept.
  write_text(dir / "x1.aix", std::string(file.begin(), file.end()));
  Loaded l;
  ASSERT_TRUE(aix_load((dir / "x1.aix").c_str(), &l.track));
  EXPECT_EQ(samples_of(l.track, 0), expected);
  // The track is used again below, so its samples are released first; the failing loads then have
  // to leave it empty.
  aix_free(&l.track);
  EXPECT_FALSE(aix_load((dir / "missing.aix").c_str(), &l.track));
  // On some systems a folder can be opened like a file and fails only when read, so both steps
  // need their check.
  EXPECT_FALSE(aix_load(dir.path().c_str(), &l.track));  // a folder
  EXPECT_FALSE(aix_load(nullptr, &l.track));
  EXPECT_EQ(l.track.stream_count, 0u);
}

TEST(AixBufferTest, GrowsFromOneMebibyteByDoublingAndRefusesWhatCannotFit) {
  AixBuffer b{};
  std::vector<uint8_t> bytes(1500000, 7);
  ASSERT_TRUE(aix_buffer_append(&b, bytes.data(), 10));
  EXPECT_EQ(b.capacity, 1u << 20);
  // Each append adds 1500000 bytes and needs one doubling: 1500010 exceeds 1 MiB, 3000010 exceeds
  // 2 MiB and 4500010 exceeds 4 MiB.
  for (size_t want : {2u << 20, 4u << 20, 8u << 20}) {
    ASSERT_TRUE(aix_buffer_append(&b, bytes.data(), bytes.size()));
    EXPECT_EQ(b.capacity, want);
  }
  EXPECT_EQ(b.size, 10 + 3 * bytes.size());
  const size_t size = b.size, capacity = b.capacity;
  uint8_t *data = b.data;
  // Added to 4500010, this length wraps to 4500005, which would seem to fit the 8 MiB buffer. The
  // source holds only 1500000 bytes, so the refusal has to come before any copying.
  EXPECT_FALSE(aix_buffer_append(&b, bytes.data(), SIZE_MAX - 4));  // the size would wrap
  EXPECT_FALSE(aix_buffer_append(&b, bytes.data(), SIZE_MAX / 2));  // the capacity cannot double that far
  EXPECT_EQ(b.size, size);
  EXPECT_EQ(b.capacity, capacity);
  // A refused append leaves the buffer as it was, with the same address, so earlier data and
  // pointers into it stay valid.
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.data[size - 1], 7);
  aix_buffer_free(&b);
  EXPECT_EQ(b.data, nullptr);
}

}  // namespace
