// Writes AIX movie sound files for tests: 4-bit ADX streams encoded from 16-bit PCM (each frame's
// scale and codes chosen against the decoder's predictor, so the encoder also knows the exact
// samples a decoder yields), hand-made ADX frames, and the AIX chunks that interleave streams.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> AixBytes;

// The header of an ADX stream; the defaults make a plain stream a decoder accepts.
struct AdxWriterHeader {
  uint8_t type = 3, frame_bytes = 18, bits = 4, flags = 0;
  uint32_t rate = 48000;
  uint32_t cutoff = 500;         // Hz, for the predictor's coefficients
  int64_t header_samples = -1;   // samples per channel written in the header; -1: the true count
  uint16_t header_length = 28;   // the frames start 4 bytes past it
};

// One ADX frame of one channel: the scale word and 32 codes of -8..7.
struct AdxWriterFrame {
  uint16_t scale_word;
  int8_t codes[32];
};

// The predictor's coefficients as the format defines them (own computation, for the encoder).
void adx_writer_coefficients(uint32_t cutoff, uint32_t rate, int32_t *c1, int32_t *c2);

// The 16 + 4 bytes of the header fields, padded to the frames' start; channels as given.
AixBytes adx_writer_header(uint32_t channels, uint32_t samples, const AdxWriterHeader &header);

// A stream of hand-made frames, in file order (frame f of channel c at f * channels + c).
AixBytes adx_writer_from_frames(uint32_t channels, const std::vector<AdxWriterFrame> &frames,
                                const AdxWriterHeader &header, uint32_t samples);

// Encodes interleaved samples (frames x channels) into an ADX stream; the last frame is padded
// with silence, and end_mark adds a frame with the end bit after the data. reconstruction (may be
// null) gets the interleaved samples a decoder yields, for the true sample count.
AixBytes adx_writer_encode(const std::vector<int16_t> &samples, uint32_t channels, const AdxWriterHeader &header,
                           std::vector<int16_t> *reconstruction, bool end_mark = false);

// ---- AIX ----
// Appends one chunk: tag, big-endian body size, body.
void aix_writer_chunk(AixBytes *file, const char tag[4], const AixBytes &body);
// The body of an AIXP chunk: stream index, stream count, six zero bytes, then the piece.
AixBytes aix_writer_piece(uint8_t index, uint8_t count, const uint8_t *piece, size_t size);
// A whole file: an AIXF chunk, the streams cut into pieces of piece_bytes and interleaved (one
// piece of each stream in turn while any is left), and an AIXE chunk.
AixBytes aix_writer_file(const std::vector<AixBytes> &streams, size_t piece_bytes = 0x800);

// Interleaved 16-bit samples of one tone per channel: amplitude * sin(2 pi f n / rate).
std::vector<int16_t> aix_writer_tones(const std::vector<double> &hz, uint32_t rate, uint32_t frames,
                                      double amplitude);
