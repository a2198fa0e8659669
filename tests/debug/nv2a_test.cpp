// The NV2A executor fed through the scanner: clears, their refusals, reports, flips and the
// method table's stores.
#include "debug/nv2a.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "debug/nv2a_stats.h"
#include "debug/pushbuffer.h"
#include "nv2a_fixture.h"
#include "kernel/memory/heap.h"
#include "support/pushbuffer_builder.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t kSurface = 0x00100000;  // below the contiguous bytes handed out: 0x80100000
// Bytes per row: 64 pixels at 4 bytes each or 128 at 2, well wider than the clip rectangles used
// with it.
constexpr uint32_t kPitch = 256;

// Kept at namespace scope because the recording lambdas below capture nothing and can only reach
// objects with static storage. It outlives each test, so SetUp has to empty it.
struct VideoLog {
  std::vector<std::string> calls;
};
VideoLog video_log;
// Addresses and pitches are logged in decimal through std::to_string, so expected strings must be
// built the same way and not written in hex.
const Nv2aVideoCallbacks kRecordingVideo = {
    [](uint32_t draws) { video_log.calls.push_back("flip " + std::to_string(draws)); },
    [](uint32_t a, uint32_t p) { video_log.calls.push_back("set " + std::to_string(a) + " " + std::to_string(p)); },
    [](uint32_t a, uint32_t p) { video_log.calls.push_back("show " + std::to_string(a) + " " + std::to_string(p)); },
    [] { video_log.calls.push_back("window"); },
};

class Nv2aTest : public Nv2aFixture {
 protected:
  // The base fixture goes first, then the log is emptied before the recording entries are
  // installed, so a test sees just its own calls.
  void SetUp() override {
    Nv2aFixture::SetUp();
    video_log.calls.clear();
    xbox_Nv2aSetVideoCallbacks(&kRecordingVideo);
  }
  // Passing null puts the default video entries back, as DefaultVideoEntriesStoreAndLogOnce relies
  // on. It is done before the base teardown, so that nothing later reaches the recorder.
  void TearDown() override {
    xbox_Nv2aSetVideoCallbacks(nullptr);
    Nv2aFixture::TearDown();
  }
  // The surface methods of a clear at offset with the format's low nibble and the clip rectangle.
  static PushBufferBuilder &surface(PushBufferBuilder &b, uint32_t offset, uint32_t format, uint32_t pitch = kPitch) {
    b.method(0, 0x0210, {offset}).method(0, 0x020C, {pitch}).method(0, 0x0208, {format});
    // Each clip word holds the size in its high half and the origin in its low half: 16 columns
    // from 8 give x 8..23, and 8 rows from 4 give y 4..11.
    b.method(0, 0x0200, {16u << 16 | 8}).method(0, 0x0204, {8u << 16 | 4});
    return b;
  }
};

TEST_F(Nv2aTest, ClearChangesExactlyTheClipRectangle) {
  struct Case {
    uint32_t format, bpp, colour;
  } cases[] = {
      {0x05, 4, 0xFF336699},
      {0x03, 2, 0xFF336699},  // R5G6B5: red 0x33 >> 3, green 0x66 >> 2, blue 0x99 >> 3 = 0x3333
  };
  for (const Case &c : cases) {
    // The recording entries survive this reset: it runs before each case, and the log still
    // receives the calls checked at the end.
    xbox_Nv2aResetForTest();
    // This range keeps clear of the surface at kWindow + kSurface, so the overlap test does not
    // refuse the clear.
    xbox_Nv2aSetImageRange(0x10000, 0x20000);
    uint8_t *s = host(kWindow + kSurface);
    // The fill covers 16 rows while the clip ends after row 11, so there are untouched rows above
    // and below the rectangle and untouched columns on both sides to compare.
    memset(s, 0xAB, kPitch * 16);
    PushBufferBuilder b;
    surface(b, kSurface, c.format).method(0, 0x1D90, {c.colour}).method(0, 0x1D94, {0xF0});
    StderrCapture err;
    run(b);
    // For 0xFF336699 the three masked parts are 0x3000, 0x0320 and 0x0013, which combine to
    // 0x3333; the alpha byte is dropped.
    uint16_t packed = (uint16_t)(((c.colour >> 8) & 0xF800) | ((c.colour >> 5) & 0x07E0) | ((c.colour >> 3) & 0x1F));
    if (c.bpp == 2) {
      EXPECT_EQ(packed, 0x3333);
    }
    for (uint32_t y = 0; y < 16; y++)
      for (uint32_t x = 0; x < kPitch / c.bpp; x++) {
        bool inside = x >= 8 && x < 24 && y >= 4 && y < 12;
        const uint8_t *p = s + y * kPitch + x * c.bpp;
        // Zeroed first because a 2-byte pixel fills just the low half of the word on a
        // little-endian host.
        uint32_t got = 0;
        memcpy(&got, p, c.bpp);
        uint32_t want = inside ? (c.bpp == 4 ? c.colour : packed) : (c.bpp == 4 ? 0xABABABABu : 0xABABu);
        ASSERT_EQ(got, want) << "bpp " << c.bpp << " at " << x << "," << y;
      }
    // The state keeps the translated address, whereas the log line below prints the offset as the
    // method supplied it.
    EXPECT_EQ(xbox_Nv2aState()->clear_surface, kWindow + kSurface);
    std::string text = err.text();
    EXPECT_NE(text.find("  [GPU] clear colour 0xFF336699 -> surface 0x00100000 (" + std::to_string(c.bpp) + "bpp)\n"),
              std::string::npos);
  }
  // Before the first flip a clear hands its surface to the video entries, then asks for the window.
  ASSERT_GE(video_log.calls.size(), 2u);
  // The log is not emptied between the two cases, so entries 0 and 1 come from the first one.
  EXPECT_EQ(video_log.calls[0], "set " + std::to_string(kWindow + kSurface) + " 256");
  EXPECT_EQ(video_log.calls[1], "window");
}

// The depth value depends on the format's high nibble. With 0x10 the 16-bit word 0xFFFF becomes
// 65535; with 0x20 the depth sits above the low 8 bits, so 0xFFFFFF00 >> 8 = 0xFFFFFF becomes
// 16777215.
TEST_F(Nv2aTest, DepthClearFillsByZetaFormat) {
  struct Case {
    uint32_t format, word;
    float value;
  } cases[] = {{0x10, 0x0000FFFF, 65535.0f}, {0x20, 0xFFFFFF00, 16777215.0f}};
  for (const Case &c : cases) {
    PushBufferBuilder b;
    b.method(0, 0x0214, {0x300000}).method(0, 0x0208, {c.format}).method(0, 0x1D8C, {c.word}).method(0, 0x1D94, {0x01});
    run(b);
    const float *d = xbox_Nv2aDepthBuffer(false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[0], c.value);
    // Checking the last cell as well as the first shows that the fill reaches the far corner of
    // the square buffer.
    EXPECT_EQ(d[NV2A_DEPTH_SIDE * NV2A_DEPTH_SIDE - 1], c.value);
  }
  EXPECT_EQ(xbox_Nv2aState()->clear_count, 0u);  // flags 0x01 clear no colour
}

TEST_F(Nv2aTest, ClearsOverTheImageAreRefusedOnce) {
  // Offset 0x10000 lies in the image: it translates to 0x80010000, which the image test meets as
  // an address; the message comes once, the second clear says nothing.
  xbox_Nv2aSetImageRange(0x80010000, 0x80020000);
  memset(host(0x80010000), 0x11, 0x10000);
  PushBufferBuilder b;
  // The refused span is counted from the surface start to the end of the clip's last row: 12 rows
  // x 256 bytes = 0xC00, hence the end 0x80010C00 in the message.
  surface(b, 0x10000, 0x05).method(0, 0x1D90, {0xFFFFFFFF}).method(0, 0x1D94, {0xF0}).method(0, 0x1D94, {0xF0});
  StderrCapture err;
  run(b);
  std::string text = err.text();
  // A position of 0 means the captured text starts with this message, so nothing was printed ahead
  // of it.
  EXPECT_EQ(text.find("  [GPU] REFUSING to clear surface 0x80010000..0x80010C00: that overlaps the loaded image "
                      "(0x80010000..0x80020000).\n  [GPU]   SET_SURFACE_COLOR_OFFSET is a DMA-object offset"),
            0u);
  // The first message has the word at index 8, after "  [GPU] ", so a search from 10 skips it and
  // would find just a repeated message.
  EXPECT_EQ(text.find("REFUSING", 10), std::string::npos);
  // ASSERT stops at the first changed byte; EXPECT could report up to 65536 failures.
  for (uint32_t i = 0; i < 0x10000; i++) ASSERT_EQ(host(0x80010000)[i], 0x11) << i;
  EXPECT_EQ(xbox_Nv2aState()->clear_count, 0u);
}

TEST_F(Nv2aTest, ClearWhoseLastRowRunsPastThePitchIntoTheImageIsRefused) {
  // Rows 4..11 at pitch 16 end at 12 x 16 = 192 bytes, but the last row's pixels 8..23 (4 bytes
  // each) reach 11 x 16 + 96 = 272 bytes: the image starts at byte 200.
  uint32_t a = kWindow + kSurface;
  // 200 lies between the two possible ends, 192 and 272. A span computed as rows times pitch alone
  // would miss the overlap and let the clear through.
  xbox_Nv2aSetImageRange(a + 200, a + 0x1000);
  memset(host(a), 0x22, 0x1000);
  PushBufferBuilder b;
  surface(b, kSurface, 0x05, 16).method(0, 0x1D94, {0xF0});
  StderrCapture err;
  run(b);
  EXPECT_NE(err.text().find("REFUSING to clear surface"), std::string::npos);
  // The check starts at the surface and not at the image: the clear is refused as a whole, so even
  // the 200 bytes in front of the image keep their fill.
  for (uint32_t i = 0; i < 0x1000; i++) ASSERT_EQ(host(a)[i], 0x22) << i;
}

TEST_F(Nv2aTest, ClearOutsideGuestMemoryWritesNothing) {
  PushBufferBuilder b;
  surface(b, 0x05000000, 0x05).method(0, 0x1D94, {0xF0});  // beyond RAM, left unchanged by the translation
  StderrCapture err;
  run(b);
  // The address in the message equals the offset because the translation left it alone; its end is
  // again 12 rows x 256 bytes further on.
  EXPECT_NE(err.text().find("  [GPU] REFUSING to clear surface 0x05000000..0x05000C00: that lies outside guest memory."),
            std::string::npos);
  EXPECT_EQ(xbox_Nv2aState()->clear_count, 0u);
}

TEST_F(Nv2aTest, ReportsWriteTheirRecordAndAreRefusedLikeClears) {
  uint32_t a = kWindow + 0x2000;
  // Both 16-byte records start as 0xEE, so the zeros expected below can only come from the reports
  // having written them.
  memset(host(a), 0xEE, 32);
  PushBufferBuilder b;
  b.method(0, 0x17C8, {0}).method(0, 0x17D0, {0x2000}).method(0, 0x17D0, {0x2010});
  run(b);
  uint32_t first[4], second[4];
  memcpy(first, host(a), 16);
  memcpy(second, host(a + 16), 16);
  EXPECT_EQ(first[0], 0u);
  EXPECT_EQ(first[1], 0u);
  EXPECT_EQ(first[2], 0u);
  EXPECT_EQ(first[3], 0u);
  // The first word of a record moves on by 1000 from one report to the next, while the other words
  // checked stay 0.
  EXPECT_EQ(second[0], 1000u);
  EXPECT_EQ(second[1], 0u);
  // Over the image, and outside guest memory (0xFFFFF8 is neither below the contiguous bytes nor
  // in RAM): nothing is written, and the count still moves.
  xbox_Nv2aSetImageRange(a, a + 0x1000);
  // This buffer starts at 0x80003000, where the image range set above ends, so it stays apart from
  // the records being protected.
  PushBufferBuilder refused(0x80003000);
  refused.method(0, 0x17D0, {0x2000}).method(0, 0x17D0, {0xFFFFF8});
  StderrCapture err;
  run(refused);
  std::string text = err.text();
  EXPECT_NE(text.find("REFUSING to write a report to surface 0x80002000..0x80002010: that overlaps"), std::string::npos);
  // The first record still holds what the earlier run wrote, so the refused report changed none of
  // its 16 bytes.
  EXPECT_EQ(memcmp(host(a), first, 16), 0);
  // Two reports written plus two refused.
  EXPECT_EQ(xbox_Nv2aState()->report_count, 4u);
}

TEST_F(Nv2aTest, FlipsCallTheVideoEntries) {
  PushBufferBuilder b;
  // These set the modulus to 3 and the write index to 2, then advance the index, which wraps to 0.
  // The surface methods come before the final 0x0130, so the video entries receive the new offset
  // and pitch.
  b.method(0, 0x0128, {3}).method(0, 0x0124, {2}).method(0, 0x012C, {0});
  b.method(0, 0x0210, {kSurface}).method(0, 0x020C, {kPitch}).method(0, 0x0130, {0});
  run(b);
  const Nv2aState *s = xbox_Nv2aState();
  EXPECT_EQ(s->flip_write, 0u);  // (2 + 1) mod 3
  EXPECT_EQ(s->flip_count, 1u);
  EXPECT_EQ(s->flip_read, 0u);
  EXPECT_EQ(s->new_frame, 1u);
  std::string surface = std::to_string(kWindow + kSurface) + " 256";
  // The whole log is compared, so order matters: the flip with its draw count of 0, then the
  // surface being set, then shown. No clear runs here, and no window is requested.
  EXPECT_EQ(video_log.calls, (std::vector<std::string>{"flip 0", "set " + surface, "show " + surface}));
}

TEST_F(Nv2aTest, RasterSelfTestDrawsATriangleAfterEachClear) {
  // Set before both the reset and the run, so the variable is in place whichever of them reads it.
  setenv("RECOMP_RASTER_TEST", "1", 1);
  xbox_Nv2aResetForTest();
  PushBufferBuilder b;
  // The surface is 32 x 32 with a pitch of 128 bytes, exactly 32 pixels of 4 bytes. The clip
  // starts at 0,0 and so covers it completely.
  b.method(0, 0x0210, {kSurface}).method(0, 0x020C, {128}).method(0, 0x0208, {0x05});
  b.method(0, 0x0200, {32u << 16}).method(0, 0x0204, {32u << 16}).method(0, 0x1D90, {0xFF000000});
  b.method(0, 0x1D94, {0xF0}).method(0, 0x1D94, {0xF0});
  StderrCapture err;
  run(b);
  std::string text = err.text();
  unsetenv("RECOMP_RASTER_TEST");
  const uint8_t *s = host(kWindow + kSurface);
  auto pixel = [&](int x, int y) {
    uint32_t v;
    memcpy(&v, s + y * 128 + x * 4, 4);
    return v;
  };
  // The corners follow from the 32-pixel side: 0.15 x 32 = 4.8, 0.5 x 32 = 16 and 0.85 x 32 =
  // 27.2. The log line shows them rounded, as 5, 16 and 27.
  EXPECT_EQ(pixel(16, 16), 0xFFFF00FFu);  // inside (16, 4.8) (27.2, 27.2) (4.8, 27.2)
  // Row 3 is above the apex at y 4.8 and column 2 is left of the corner at x 4.8, so both pixels
  // keep the black of the clear.
  EXPECT_EQ(pixel(16, 3), 0xFF000000u);
  EXPECT_EQ(pixel(2, 26), 0xFF000000u);
  // Two clears draw two triangles, but the log line checked below appears once.
  EXPECT_EQ(xbox_Nv2aStats()->triangles, 2u);
  const std::string line = "  [GPU] raster self-test: triangle (16,5) (27,27) (5,27) into 0x00100000 4bpp\n";
  size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("raster self-test", at + line.size()), std::string::npos);
}

TEST_F(Nv2aTest, DefaultVideoEntriesStoreAndLogOnce) {
  // Replaces the recorder installed by SetUp, so this run goes through the default entries, which
  // remember the address and pitch instead of logging each call.
  xbox_Nv2aSetVideoCallbacks(nullptr);
  PushBufferBuilder b;
  surface(b, kSurface, 0x05).method(0, 0x1D94, {0xF0}).method(0, 0x1D94, {0xF0});
  StderrCapture err;
  run(b);
  std::string text = err.text();
  size_t at = text.find("video: framebuffer window requested (not implemented yet)\n");
  EXPECT_NE(at, std::string::npos);
  // The second clear must not repeat the request message, so the search resumes one character past
  // the first hit.
  EXPECT_EQ(text.find("video: framebuffer window", at + 1), std::string::npos);
  uint32_t address, pitch;
  xbox_Nv2aDefaultFramebuffer(&address, &pitch);
  EXPECT_EQ(address, kWindow + kSurface);
  EXPECT_EQ(pitch, kPitch);
}

TEST_F(Nv2aTest, TranslationAndUnhandledMethods) {
  // An offset within RAM gains the window base 0x80000000, even when the result falls in the
  // image; refusing such a target is left to the code that writes. An offset beyond RAM comes back
  // as it was.
  EXPECT_EQ(xbox_Nv2aTranslateOffset(0x1000), 0x80001000u);
  EXPECT_EQ(xbox_Nv2aTranslateOffset(0x05000000), 0x05000000u);
  EXPECT_EQ(xbox_Nv2aTranslateOffset(0x10800), 0x80010800u);  // inside the image range
  PushBufferBuilder b;
  // On subchannel 1 the method 0x0200 is not the clip rectangle of subchannel 0 but an unhandled
  // method. Two calls with the same method share one table entry, which keeps the count and the
  // last value.
  b.method(1, 0x0200, {7}).method(1, 0x0200, {9}).method(0, 0x1E60, {2}).method(0, 0x1760, {0x1234});
  run(b);
  int n;
  uint32_t total;
  const Nv2aUnhandledEntry *e = xbox_Nv2aUnhandledTable(&n, &total);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(e[0].count, 2u);
  EXPECT_EQ(e[0].last_value, 9u);
  const Nv2aState *s = xbox_Nv2aState();
  EXPECT_EQ(s->combiners_configured, 1u);
  EXPECT_EQ(s->combiner[52], 2u);
  EXPECT_EQ(s->colour_mask, 0x01010101u);
  // The format word 0x1234 splits into type 4 from the lowest nibble, size 3 from the next and
  // stride 0x12 from bit 8 up.
  EXPECT_EQ(s->arrays[0].type, 4u);
  EXPECT_EQ(s->arrays[0].size, 3u);
  EXPECT_EQ(s->arrays[0].stride, 0x12u);
  // One slot is already taken, so this many distinct methods overfill the table. The entry count
  // stops at NV2A_UNHANDLED_MAX, while the total goes on counting calls that found no slot: 2 +
  // NV2A_UNHANDLED_MAX + 1.
  for (uint32_t m = 0; m < NV2A_UNHANDLED_MAX + 1; m++) xbox_Nv2aUnhandled(0x4000 + 4 * m, m);
  xbox_Nv2aUnhandledTable(&n, &total);
  EXPECT_EQ(n, (int)NV2A_UNHANDLED_MAX);
  EXPECT_EQ(total, 2u + NV2A_UNHANDLED_MAX + 1);
}

TEST_F(Nv2aTest, FrameTraceCoversOneFramePerTriggerFile) {
  TempDir dir;
  std::string trigger = dir / "trace";
  setenv("RECOMP_FRAME_TRACE", trigger.c_str(), 1);
  setenv("RECOMP_FRAME_TRACE_METHODS", "1", 1);
  xbox_Nv2aResetForTest();
  // Both buffers are run again in each call of one_frame, so each has its own base address and
  // neither overlays the other.
  PushBufferBuilder flip(0x80005000);
  flip.method(0, 0x012C, {0});
  PushBufferBuilder frame(0x80006000);
  frame.method(0, 0x0124, {1}).method(0, 0x0210, {0x1234}).method(0, 0x1800, {5});
  // Each call makes two flips around one frame's methods. The first flip is where a trace can
  // begin and the second is where it ends, so each call adds 2 to the flip count.
  auto one_frame = [&] {
    StderrCapture err;
    run(flip);
    run(frame);
    run(flip);
    return err.text();
  };
  EXPECT_EQ(one_frame(), "");  // no trigger file
  write_text(trigger, "");
  // The first call used flips 1 and 2, so this trace begins on flip 3. The opening flip gets no
  // method line but the closing one does, and the 0x1800 call in the frame leaves no line.
  EXPECT_EQ(one_frame(),
            "[FTRACE] frame begins (flip 3)\n"
            "[FTRACE]   m 0:0124 = 00000001\n"
            "[FTRACE] P_WRITE 1\n"
            "[FTRACE]   m 0:0210 = 00001234\n"
            "[FTRACE] color offset -> 00001234\n"
            "[FTRACE]   m 0:012C = 00000000\n"
            "[FTRACE] end of frame\n");
  // Flips 5 and 6. One trigger file yields one traced frame, and while the file stays in place no
  // second trace starts.
  EXPECT_EQ(one_frame(), "");  // waiting for the file to go
  // The trace re-arms when a flip finds the file gone, so a flip has to happen between removing
  // the file and writing it again; the next call supplies flips 7 and 8.
  std::remove(trigger.c_str());
  EXPECT_EQ(one_frame(), "");  // re-armed on the first flip, nothing to trace
  write_text(trigger, "");
  EXPECT_NE(one_frame().find("[FTRACE] frame begins (flip 9)"), std::string::npos);
  unsetenv("RECOMP_FRAME_TRACE");
  unsetenv("RECOMP_FRAME_TRACE_METHODS");
}

TEST_F(Nv2aTest, VerboseLinesForTheFirstCalls) {
  setenv("RECOMP_PB_EXEC_VERBOSE", "1", 1);
  xbox_Nv2aResetForTest();
  PushBufferBuilder b;
  // The five values go to the same method, and the expected text has lines for the first four. The
  // flip prints a line of its own kind instead.
  b.same(0, 0x0208, {1, 2, 3, 4, 5}).method(0, 0x0130, {0});
  StderrCapture err;
  run(b);
  std::string text = err.text();
  unsetenv("RECOMP_PB_EXEC_VERBOSE");
  EXPECT_EQ(text,
            "  [GPU] subch 0 method 0x0208 param 0x00000001\n"
            "  [GPU] subch 0 method 0x0208 param 0x00000002\n"
            "  [GPU] subch 0 method 0x0208 param 0x00000003\n"
            "  [GPU] subch 0 method 0x0208 param 0x00000004\n"
            "  [GPU] flip 0: read=0 write=0\n");
}

TEST_F(Nv2aTest, FramebufferDumpsAreBottomUpBmpFiles) {
  // A 5 x 2 R5G6B5 surface: row 0 red (0xF800), row 1 blue (0x001F) apart from one green pixel.
  TempDir dir;
  std::string prefix = dir / "fb";
  setenv("RECOMP_FB_DUMP", prefix.c_str(), 1);
  uint8_t *s = host(kWindow + kSurface);
  for (int x = 0; x < 5; x++) {
    uint16_t top = 0xF800, bottom = x == 2 ? 0x07E0 : 0x001F;
    memcpy(s + 2 * x, &top, 2);
    memcpy(s + kPitch + 2 * x, &bottom, 2);
  }
  PushBufferBuilder b;
  b.method(0, 0x0210, {kSurface}).method(0, 0x020C, {kPitch}).method(0, 0x0208, {0x03});
  b.method(0, 0x0200, {5u << 16}).method(0, 0x0204, {2u << 16});
  run(b);
  // Capturing starts after the run, so the exact comparison below sees nothing but the output of
  // the dumps.
  StderrCapture err;
  xbox_Nv2aDumpFramebuffer();
  // The second dump takes the next number, 00001, and writes a file too, but adds no second log
  // line.
  xbox_Nv2aDumpFramebuffer();
  std::string text = err.text();
  // Unset before the first ASSERT, because a failing ASSERT returns from the test and would leave
  // the variable set for later ones.
  unsetenv("RECOMP_FB_DUMP");
  std::string bmp = read_text(prefix + "00000.bmp");
  ASSERT_EQ(bmp.size(), 54u + 2 * 16);  // 5 pixels: 15 bytes and 1 of padding per row
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  auto u32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, bmp.data() + at, 4);
    return v;
  };
  // The header's file size: 54 bytes of headers plus two padded rows of 16.
  EXPECT_EQ(u32(2), 86u);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(18), 5u);
  EXPECT_EQ(u32(22), 2u);  // positive: bottom-up
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // conversion would stop. Pixels are stored blue, green, red, and the channels are shifted up
  // without filling the low bits: 0x1F << 3 = 0xF8 and 0x3F << 2 = 0xFC.
  const std::string blue = std::string("\xF8\x00\x00", 3), green = std::string("\x00\xFC\x00", 3),
                    red = std::string("\x00\x00\xF8", 3), pad(1, '\0');
  EXPECT_EQ(bmp.substr(54, 16), blue + blue + green + blue + blue + pad);  // the bottom row first
  EXPECT_EQ(bmp.substr(70, 16), red + red + red + red + red + pad);
  EXPECT_TRUE(path_exists(prefix + "00001.bmp"));
  EXPECT_EQ(text, "  [GPU] framebuffer dump: " + prefix + "00000.bmp (5x2 from 0x00100000 2bpp)\n");
}

TEST_F(Nv2aTest, FramebufferOutsideGuestMemoryIsNotDumped) {
  TempDir dir;
  std::string prefix = dir / "fb";
  setenv("RECOMP_FB_DUMP", prefix.c_str(), 1);
  PushBufferBuilder b;
  // The surface starts 0x1000 bytes below the end of the fixture's 16 MB, but 64 rows of 0x4000
  // bytes run far past it. A valid start is therefore not enough for a dump.
  b.method(0, 0x0210, {0x00FFF000}).method(0, 0x020C, {0x4000}).method(0, 0x0208, {0x05});
  b.method(0, 0x0200, {64u << 16}).method(0, 0x0204, {64u << 16});
  run(b);
  xbox_Nv2aDumpFramebuffer();
  unsetenv("RECOMP_FB_DUMP");
  EXPECT_FALSE(path_exists(prefix + "00000.bmp"));
}

TEST_F(Nv2aTest, StatisticsReportLines) {
  setenv("RECOMP_TEX_STATE", "1", 1);
  PushBufferBuilder b;
  b.method(0, 0x0210, {kSurface}).method(0, 0x020C, {kPitch}).method(0, 0x0208, {0x05});
  b.method(0, 0x0200, {16u << 16 | 8}).method(0, 0x0204, {8u << 16 | 4}).method(0, 0x1D94, {0xF0});
  // Written in descending order on purpose: the report lists the texture methods by number, 0x1B00
  // before 0x1B04.
  b.method(0, 0x1B04, {0x12345678}).method(0, 0x1B00, {0x1000});
  // Six calls over three methods. The report sorts them by count, 3, 2, 1, and also shows each
  // last value as a float: 0x3F800000 is 1.0, while the bits 1 and 2 are too tiny to show in four
  // decimals.
  b.same(2, 0x0400, {1}).same(2, 0x0500, {1, 2, 0x3F800000}).same(2, 0x0600, {1, 2});
  run(b);
  StderrCapture err;
  xbox_Nv2aStatsReport();
  std::string text = err.text();
  unsetenv("RECOMP_TEX_STATE");
  // With no vertices drawn, the x and y ranges still hold their starting values, a minimum of
  // 1e30f and a maximum of -1e30f, printed in full. Draw surface 0 is likewise shown with its
  // plain translation.
  EXPECT_EQ(text,
            "[GPU] surface 0x00100000 pitch 256 clip 16x8+8+4 clears 1 | 6 unhandled methods (3 distinct)\n"
            "[GPU] draws 0 (0 with coordinates), 0 indices; x 1000000015047466219876688855040.0..-1000000015047466219876688855040.0"
            "  y 1000000015047466219876688855040.0..-1000000015047466219876688855040.0\n"
            "[GPU] brightest pixel written 0x00000000\n"
            "[GPU] 0 pixels written; draw surface 0x00000000 -> 0x80000000, clear surface 0x00100000 -> 0x80100000\n"
            "[GPU] rasterised 0 triangles; 0 batches skipped as not screen-space, 0 triangles fully off-surface\n"
            "[GPU] vertex programs: 0 batches, 0 vertices; 0 triangles dropped behind the eye\n"
            "[GPU]   of the rest: 0 degenerate/NaN, 0 off-surface, 0 drawn; pixels 0 written, 0 depth-failed; x 0..0 y 0..0 z 0..0\n"
            "[GPU]   blend pairs (src/dst):\n"
            "[GPU]   program attribute formats (slot:type/size):\n"
            "[GPU] batches: 0 textured, 0 with no texcoords, 0 with texcoords but no usable stage\n"
            "  [TEX] 0x1B00 = 0x00001000\n"
            "  [TEX] 0x1B04 = 0x12345678\n"
            "  [GPU]   0x0500 x3        last=0x3F800000 (1.0000)\n"
            "  [GPU]   0x0600 x2        last=0x00000002 (0.0000)\n"
            "  [GPU]   0x0400 x1        last=0x00000001 (0.0000)\n");
  // A later report starts with the flip rate since the one before.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  StderrCapture again;
  xbox_Nv2aStatsReport();
  // rfind with position 0 tests for a prefix, so the rest of the second report is not compared.
  // The sleep gives the rate a non-zero interval, over which no flip took place.
  EXPECT_EQ(again.text().rfind("[GPU] 0.00 fps (0 flips)\n[GPU] surface", 0), 0u);
}

TEST_F(Nv2aTest, PeekAndChainLines) {
  uint32_t v = 0x3F800000, pointer = 0x3000, target = 0xCAFEF00D;
  memcpy(host(0x1000), &v, 4);
  memcpy(host(0x2000), &pointer, 4);
  memcpy(host(0x3010), &target, 4);
  // 0x1000 and 4096 name the same address in hex and decimal, so the same line is expected twice.
  // 0x8000000 is 128 MB, outside guest memory, and gives no line.
  setenv("RECOMP_PEEK", "0x1000,4096,0x8000000", 1);
  // The chain reads 0x3000 from 0x2000, adds 0x10 and ends at 0x3010, whose content is printed as
  // the final value.
  setenv("RECOMP_PEEK_CHAIN", "0x2000,0x10", 1);
  StderrCapture err;
  xbox_Nv2aPeek();
  xbox_Nv2aPeekChain();
  // Step 2 reads 0xCAFEF00D from 0x3010 and adds 0. Step 3 would have to read through that value,
  // so the chain ends there without applying the 4 and without a final value.
  setenv("RECOMP_PEEK_CHAIN", "0x2000,0x10,0,4", 1);  // 0x3010 holds no guest pointer
  xbox_Nv2aPeekChain();
  std::string text = err.text();
  unsetenv("RECOMP_PEEK");
  unsetenv("RECOMP_PEEK_CHAIN");
  EXPECT_EQ(text,
            "  [PEEK] 0x00001000 = 3F800000  (1)\n"
            "  [PEEK] 0x00001000 = 3F800000  (1)\n"
            "  [CHAIN] start 0x00002000\n"
            "  [CHAIN] step 1: deref +0x10 -> 0x00003010\n"
            "  [CHAIN] final value at 0x00003010 = 0xCAFEF00D\n"
            "  [CHAIN] start 0x00002000\n"
            "  [CHAIN] step 1: deref +0x10 -> 0x00003010\n"
            "  [CHAIN] step 2: deref +0x0 -> 0xCAFEF00D\n"
            "  [CHAIN] step 3: 0xCAFEF00D is not a guest pointer -- chain ends\n");
}

TEST_F(Nv2aTest, SearchesOfGuestRam) {
  // RAM past the fixture's 16 MB is not mapped: the searches read only what exists.
  StderrCapture none;
  // The searches run first on RAM without the patterns, so they have to come before the copies
  // below.
  xbox_Nv2aFindNanMatrices();
  xbox_Nv2aFindQuad();
  EXPECT_EQ(none.text(),
            "[GPU] searching guest RAM for NaN matrices...\n"
            "  [GPU]   none in RAM -- the NaNs are computed into registers, not stored\n"
            "[GPU] searching guest RAM for 640.0f/480.0f pairs...\n"
            "  [GPU]   none found -- the quad is not in RAM in that form\n");
  // 0x44200000 is 640.0f and 0x43F00000 is 480.0f. They stand three words apart, so the pair need
  // not be adjacent, and the hit is reported at the 640.0, at 0x9000 + 2 x 4 = 0x9008.
  uint32_t nan_words[16], quad[8] = {0, 0, 0x44200000, 0, 0, 0x43F00000, 0, 0};
  // Three NaN words out of sixteen are enough for a hit; the others hold small integers, which
  // makes their order visible in the printed line.
  for (uint32_t i = 0; i < 16; i++) nan_words[i] = i < 3 ? 0xFFC00000 : i;
  memcpy(host(0x8000), nan_words, sizeof nan_words);
  memcpy(host(0x9000), quad, sizeof quad);
  StderrCapture found;
  xbox_Nv2aFindNanMatrices();
  xbox_Nv2aFindQuad();
  EXPECT_EQ(found.text(),
            "[GPU] searching guest RAM for NaN matrices...\n"
            "  [GPU]   0x00008000: FFC00000 FFC00000 FFC00000 00000003 00000004 00000005 00000006 00000007 00000008"
            " 00000009 0000000A 0000000B 0000000C 0000000D 0000000E 0000000F\n"
            "[GPU] searching guest RAM for 640.0f/480.0f pairs...\n"
            "  [GPU]   0x00009008: 44200000 00000000 00000000 43F00000 00000000 00000000 00000000 00000000\n");
  // (the 480.0 at 0x9014 lies inside the hit's window and the search resumes after it)
}

TEST_F(Nv2aTest, BindingAndPresentedSurface) {
  PushBufferBuilder b;
  surface(b, kSurface, 0x05);
  run(b);
  // The span runs from the surface start through clip row 11, so the 4 rows above the clip count
  // too. The last row's pixels end at 11 x 256 + 24 x 4 = 2912 bytes, short of 12 x 256 = 3072, so
  // the pitch decides.
  EXPECT_EQ(xbox_Nv2aSurfaceSpan(4), 12u * kPitch);
  ASSERT_TRUE(xbox_Nv2aBindColourSurface(host(0)));
  EXPECT_EQ(xbox_Nv2aState()->surface_base, host(kWindow + kSurface));
  // The image now begins at the last row of the span, and that overlap alone makes the binding
  // fail.
  xbox_Nv2aSetImageRange(kWindow + kSurface + 11 * kPitch, kWindow + kSurface + 0x10000);
  EXPECT_FALSE(xbox_Nv2aBindColourSurface(host(0)));
  // Emptying the range leaves the offset beyond guest memory as the reason for the next refusal.
  xbox_Nv2aSetImageRange(0, 0);
  PushBufferBuilder outside;
  outside.method(0, 0x0210, {0x05000000});
  run(outside);
  EXPECT_FALSE(xbox_Nv2aBindColourSurface(host(0)));
  // The first draw takes the surface over; a smaller one later in the frame does not.
  xbox_Nv2aNoteDrawSurface();
  // Noting a draw surface does not depend on binding it: this offset was just refused. The width
  // of 16 is still the clip set by the first buffer.
  EXPECT_EQ(xbox_Nv2aState()->shown_offset, 0x05000000u);
  EXPECT_EQ(xbox_Nv2aState()->shown_width, 16u);
  PushBufferBuilder small;
  // Just the offset and the horizontal clip change, so the surface is now 4 x 8 against the 16 x 8
  // already shown.
  small.method(0, 0x0210, {0x1000}).method(0, 0x0200, {4u << 16});
  run(small);
  xbox_Nv2aNoteDrawSurface();
  EXPECT_EQ(xbox_Nv2aState()->shown_offset, 0x05000000u);
  PushBufferBuilder flip;
  flip.method(0, 0x0130, {0});
  run(flip);  // after a flip stall the next draw takes over whatever its size
  xbox_Nv2aNoteDrawSurface();
  EXPECT_EQ(xbox_Nv2aState()->shown_offset, 0x1000u);
  EXPECT_EQ(xbox_Nv2aState()->shown_width, 4u);
}

}  // namespace
