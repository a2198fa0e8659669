// The XBE reader: fields, bounds, keys, digests and the verdict, on executables the writer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/sha256.h"
#include "guest/xbe.h"
#include "xbe_writer.h"

typedef std::vector<uint8_t> Bytes;

static Bytes write_xbe(const XbeWriterInput &in) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(xbe_write(in, &out, &error)) << error;
  return out;
}

static void put_u32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

static size_t file_offset(const Bytes &b, size_t header_field) { return read_u32_le(&b[header_field]) - read_u32_le(&b[0x104]); }

// The file offset of section i's header.
static size_t section_header(const Bytes &b, uint32_t i) { return file_offset(b, 0x120) + 56 * i; }

struct ParseResult {
  bool ok;
  std::string message;
  XbeInfo info;
};

static ParseResult parse(const Bytes &b) {
  ParseResult r;
  char message[256] = "";
  memset(&r.info, 0xAB, sizeof r.info);
  r.ok = parse_xbe(b.data(), b.size(), &r.info, message, sizeof message);
  r.message = message;
  return r;
}

TEST(XbeReader, ReadsWhatTheWriterWrote) {
  XbeWriterInput in = xbe_writer_sample_game();
  Bytes b = write_xbe(in);
  ParseResult r = parse(b);
  ASSERT_TRUE(r.ok) << r.message;
  const XbeInfo &info = r.info;
  EXPECT_EQ(info.base, 0x10000u);
  EXPECT_EQ(info.entry, 0x11000u);
  EXPECT_EQ(info.kernel_thunk, 0x30C8A0u);
  EXPECT_EQ(info.title_id, 0x4A4B0031u);
  EXPECT_STREQ(info.title, "Tessarin Kavo");
  ASSERT_EQ(info.section_count, 7u);
  EXPECT_STREQ(info.sections[1].name, "D3D");
  EXPECT_EQ(info.sections[1].virtual_address, 0x2AD9A0u);
  EXPECT_EQ(info.sections[1].virtual_size, 0x100u);
  EXPECT_EQ(info.sections[1].raw_size, 64u);
  ASSERT_EQ(info.library_count, 2u);
  EXPECT_EQ(std::string(info.libraries[0].name, 7), "XAPILIB");
  EXPECT_EQ(info.libraries[1].build, 5788);
  EXPECT_EQ(info.max_build, 5849);
  // The thunk table holds the imports by ordinal with the top bit, then 0.
  size_t rdata = info.sections[5].raw_offset;
  EXPECT_EQ(read_u32_le(&b[rdata]), 0x80000000u | 49);
  EXPECT_EQ(read_u32_le(&b[rdata + 4]), 0x80000000u | 156);
  EXPECT_EQ(read_u32_le(&b[rdata + 8]), 0u);
  // verdict and has_more_files belong to the caller.
  EXPECT_EQ(info.verdict, (int32_t)0xABABABAB);
  EXPECT_EQ(info.has_more_files, 0xAB);
}

TEST(XbeReader, RefusesBadInputWithItsReason) {
  struct Case {
    const char *what;
    std::function<void(Bytes &)> change;
    const char *message;
  };
  const Case cases[] = {
      {"375 bytes", [](Bytes &b) { b.resize(375); },
       "truncated Xbox executable (375 bytes, shorter than its 376-byte header)"},
      {"3 bytes", [](Bytes &b) { b.resize(3); }, "not an Xbox executable (no XBEH header)"},
      {"other magic", [](Bytes &b) { b[3] = 'X'; }, "not an Xbox executable (no XBEH header)"},
      {"no sections", [](Bytes &b) { put_u32(b, 0x11C, 0); }, "unexpected section count 0"},
      {"65 sections", [](Bytes &b) { put_u32(b, 0x11C, 65); }, "unexpected section count 65"},
      {"certificate past the end",
       [](Bytes &b) { put_u32(b, 0x118, read_u32_le(&b[0x104]) + (uint32_t)b.size() - 91); },
       "certificate outside the file"},
      {"certificate below the base", [](Bytes &b) { put_u32(b, 0x118, read_u32_le(&b[0x104]) - 4); },
       "certificate outside the file"},
      {"section table past the end",
       [](Bytes &b) { put_u32(b, 0x120, read_u32_le(&b[0x104]) + (uint32_t)b.size() - 7 * 56 + 1); },
       "section table outside the file"},
      {"last section one byte too long",
       [](Bytes &b) {
         size_t h = section_header(b, 6);
         put_u32(b, h + 16, read_u32_le(&b[h + 16]) + 1);
       },
       "section 6 data outside the file"},
      {"section offset past the end",
       [](Bytes &b) { put_u32(b, section_header(b, 2) + 12, (uint32_t)b.size() + 1); }, "section 2 data outside the file"},
      {"huge raw size does not wrap",
       [](Bytes &b) { put_u32(b, section_header(b, 0) + 16, 0xFFFFFFF0u); }, "section 0 data outside the file"},
  };
  Bytes good = write_xbe(xbe_writer_sample_game());
  for (const Case &c : cases) {
    Bytes b = good;
    c.change(b);
    ParseResult r = parse(b);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

TEST(XbeReader, AcceptsSixtyFourSectionsAndDataEndingAtTheEnd) {
  XbeWriterInput in;
  in.title_id = 1;
  for (int i = 0; i < 64; i++) {
    XbeWriterSection s;
    s.name = "S" + std::to_string(i);
    s.virtual_address = 0x11000 + 0x1000 * i;
    s.bytes.assign(16, (uint8_t)i);
    in.sections.push_back(s);
  }
  in.entry = 0x11000;
  in.kernel_thunk_address = 0x11000;
  Bytes b = write_xbe(in);
  ParseResult r = parse(b);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.info.section_count, 64u);
  EXPECT_STREQ(r.info.sections[63].name, "S63");
  EXPECT_EQ(r.info.sections[63].raw_offset + r.info.sections[63].raw_size, b.size());
}

TEST(XbeReader, TitleNameIsPrintableAndAtMostFortyCharacters) {
  XbeWriterInput in = xbe_writer_sample_game();
  in.title = "Caf\xE9\x01";
  ParseResult r = parse(write_xbe(in));
  ASSERT_TRUE(r.ok);
  EXPECT_STREQ(r.info.title, "Caf??");
  in.title = std::string(40, 'K');  // fills the field: no terminator in the file
  Bytes b = write_xbe(in);
  b[file_offset(b, 0x118) + 12 + 80] = 'Z';  // the byte after the name
  r = parse(b);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::string(r.info.title), std::string(40, 'K'));
}

TEST(XbeReader, SectionNamesOutsideTheFileStayEmptyAndLongOnesAreCut) {
  XbeWriterInput in = xbe_writer_sample_game();
  in.sections[6].name = "APPDATA_LONGER_THAN_15";
  Bytes b = write_xbe(in);
  put_u32(b, section_header(b, 3) + 20, read_u32_le(&b[0x104]) + (uint32_t)b.size());  // one past the end
  put_u32(b, section_header(b, 4) + 20, 5);                                              // below the base
  ParseResult r = parse(b);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_STREQ(r.info.sections[3].name, "");
  EXPECT_STREQ(r.info.sections[4].name, "");
  EXPECT_STREQ(r.info.sections[6].name, "APPDATA_LONGER_");
}

TEST(XbeReader, LibraryTableOutOfBoundsIsLeftEmptyWithoutError) {
  Bytes good = write_xbe(xbe_writer_sample_game());
  struct Case {
    uint32_t count;
    uint32_t address_delta;  // added to the stored address
    uint32_t expected_count;
  };
  for (const Case c : {Case{65, 0, 0}, Case{2, 0x100000, 0}, Case{1, 0, 1}, Case{0, 0, 0}}) {
    Bytes b = good;
    put_u32(b, 0x160, c.count);
    put_u32(b, 0x164, read_u32_le(&b[0x164]) + c.address_delta);
    ParseResult r = parse(b);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.info.library_count, c.expected_count) << c.count;
    EXPECT_EQ(r.info.max_build, c.expected_count ? 5849 : 0) << c.count;
  }
}

TEST(XbeReader, DebugKeysWhenTheRetailEntryLiesInNoSection) {
  XbeWriterInput in = xbe_writer_sample_game();
  in.entry = 0x2C1150;
  in.debug_keys = true;
  ParseResult r = parse(write_xbe(in));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.info.entry, 0x2C1150u);
  EXPECT_EQ(r.info.kernel_thunk, 0x30C8A0u);
  in.debug_keys = false;
  r = parse(write_xbe(in));
  EXPECT_EQ(r.info.entry, 0x2C1150u);
  EXPECT_EQ(r.info.kernel_thunk, 0x30C8A0u);
  // An entry in no section under either key pair: decoded with the debug keys, no further test.
  in.entry = 0x01000000;
  r = parse(write_xbe(in));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.info.entry, 0x01000000u ^ XBE_ENTRY_KEY_RETAIL ^ XBE_ENTRY_KEY_DEBUG);
  EXPECT_EQ(r.info.kernel_thunk, 0x30C8A0u ^ XBE_THUNK_KEY_RETAIL ^ XBE_THUNK_KEY_DEBUG);
}

TEST(XbeReader, SectionTestsAndFileSpans) {
  XbeInfo info = {};
  info.section_count = 2;
  info.sections[0] = {"a", 0x1000, 0x100, 0, 0};
  info.sections[1] = {"b", 0xFFFFFF00u, 0x100, 0, 0};
  EXPECT_TRUE(xbe_va_in_section(&info, 0x1000));
  EXPECT_TRUE(xbe_va_in_section(&info, 0x10FF));
  EXPECT_FALSE(xbe_va_in_section(&info, 0x1100));
  EXPECT_FALSE(xbe_va_in_section(&info, 0xFFF));
  EXPECT_TRUE(xbe_va_in_section(&info, 0xFFFFFFFFu));
  size_t offset = 99;
  EXPECT_TRUE(xbe_file_span(0x10010, 0x10000, 0x20, 0x10, &offset));
  EXPECT_EQ(offset, 0x10u);
  EXPECT_FALSE(xbe_file_span(0x10011, 0x10000, 0x20, 0x10, &offset));
  EXPECT_TRUE(xbe_file_span(0x10020, 0x10000, 0x20, 0, &offset));
  EXPECT_FALSE(xbe_file_span(0x10021, 0x10000, 0x20, 0, &offset));
  EXPECT_FALSE(xbe_file_span(0xFFFF, 0x10000, 0x20, 0, &offset));
}

TEST(XbeReader, DigestsCoverTheWholeFileAndTheSectionDataInTableOrder) {
  Bytes b = write_xbe(xbe_writer_sample_game());
  ParseResult r = parse(b);
  ASSERT_TRUE(r.ok);
  uint8_t whole[32];
  sha256(b.data(), b.size(), whole);
  EXPECT_EQ(memcmp(whole, r.info.xbe_sha256, 32), 0);
  Bytes sections;
  for (uint32_t i = 0; i < r.info.section_count; i++)
    sections.insert(sections.end(), b.begin() + r.info.sections[i].raw_offset,
                    b.begin() + r.info.sections[i].raw_offset + r.info.sections[i].raw_size);
  uint8_t image[32];
  sha256(sections.data(), sections.size(), image);
  EXPECT_EQ(memcmp(image, r.info.image_sha256, 32), 0);
  // A header-only change moves the file digest but not the image digest.
  Bytes stamped = b;
  put_u32(stamped, 0x114, 0x12345678);
  ParseResult s = parse(stamped);
  EXPECT_NE(memcmp(s.info.xbe_sha256, r.info.xbe_sha256, 32), 0);
  EXPECT_EQ(memcmp(s.info.image_sha256, r.info.image_sha256, 32), 0);
}

TEST(XbeReader, VerdictTable) {
  XbeWriterInput sample = xbe_writer_sample_game();
  struct Case {
    const char *what;
    std::function<void(XbeWriterInput &)> change;
    bool mark_known;
    int verdict;
  };
  const Case cases[] = {
      {"the layout", [](XbeWriterInput &) {}, false, XBE_LAYOUT_MATCHES},
      {"the known dump", [](XbeWriterInput &) {}, true, XBE_KNOWN_DUMP},
      {"other sizes and order",
       [](XbeWriterInput &in) {
         std::reverse(in.sections.begin(), in.sections.end());
         in.sections[0].virtual_size = 0x9000;
         in.sections.push_back({"EXTRA", 0x400000, 0x10, Bytes(16, 0)});
       },
       false, XBE_LAYOUT_MATCHES},
      {"other title", [](XbeWriterInput &in) { in.title_id = 0x4A4B0032; }, true, XBE_OTHER_GAME},
      {"a moved section", [](XbeWriterInput &in) { in.sections[4].virtual_address += 0x20; }, false, XBE_OTHER_GAME},
      {"a renamed section", [](XbeWriterInput &in) { in.sections[2].name = "dsound"; }, false, XBE_OTHER_GAME},
      {"a missing section", [](XbeWriterInput &in) { in.sections.erase(in.sections.begin() + 6); }, false, XBE_OTHER_GAME},
  };
  for (const Case &c : cases) {
    XbeWriterInput in = sample;
    c.change(in);
    ParseResult r = parse(write_xbe(in));
    ASSERT_TRUE(r.ok) << c.what << ": " << r.message;
    char hex[65];
    sha256_hex(r.info.xbe_sha256, hex);
    xbe_test_set_known_dump(c.mark_known ? hex : nullptr);
    EXPECT_EQ(xbe_verdict(&r.info), c.verdict) << c.what;
  }
  xbe_test_set_known_dump(nullptr);
}

TEST(XbeReader, VerdictTexts) {
  EXPECT_STREQ(xbe_verdict_text(0), "Tessarin Kavo (USA), known dump");
  EXPECT_STREQ(xbe_verdict_text(1), "Tessarin Kavo (USA), layout matches but this exact dump has not been seen before");
  EXPECT_STREQ(xbe_verdict_text(2), "a different game or region; only the USA release is supported");
  EXPECT_STREQ(xbe_verdict_text(3), "not an Xbox executable");
  EXPECT_STREQ(xbe_verdict_text(-1), "not an Xbox executable");
}
