// The test encoder of ADX streams and AIX files.
#include "aix_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

void put16(AixBytes *b, uint32_t v) {
  b->push_back((uint8_t)(v >> 8));
  b->push_back((uint8_t)v);
}

void put32(AixBytes *b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

void put_frame(AixBytes *b, const AdxWriterFrame &f) {
  put16(b, f.scale_word);
  for (int i = 0; i < 32; i += 2) b->push_back((uint8_t)((f.codes[i] & 0xF) << 4 | (f.codes[i + 1] & 0xF)));
}

// One channel's predictor state: the last two samples a decoder produced.
struct History {
  int32_t s1 = 0, s2 = 0;
};

// Codes for 32 samples x[] at one scale, closed loop; the squared error, the frame and the
// samples a decoder makes of it.
int64_t encode_at(const int32_t x[32], int32_t scale, int32_t c1, int32_t c2, History h, AdxWriterFrame *frame,
                  int32_t out[32]) {
  int64_t error = 0;
  frame->scale_word = (uint16_t)(scale - 1);
  for (int i = 0; i < 32; i++) {
    const int32_t prediction = (c1 * h.s1 + c2 * h.s2) >> 12;
    const double ideal = (double)(x[i] - prediction) / scale;
    const int32_t code = (int32_t)std::clamp(std::lround(ideal), -8l, 7l);
    const int32_t sample = clamp16(code * scale + prediction);
    frame->codes[i] = (int8_t)code;
    out[i] = sample;
    h.s2 = h.s1;
    h.s1 = sample;
    error += (int64_t)(sample - x[i]) * (sample - x[i]);
  }
  return error;
}

// The frame whose scale gives the smallest error among scales around the one the residuals of
// the source against the predictor ask for.
void encode_frame(const int32_t x[32], int32_t c1, int32_t c2, History *h, AdxWriterFrame *frame, int32_t out[32]) {
  int32_t peak = 0, p1 = h->s1, p2 = h->s2;
  for (int i = 0; i < 32; i++) {
    peak = std::max(peak, std::abs(x[i] - ((c1 * p1 + c2 * p2) >> 12)));
    p2 = p1;
    p1 = x[i];
  }
  const double guess = std::max(1.0, peak / 7.0);
  int64_t best = -1;
  AdxWriterFrame trial;
  int32_t trial_out[32];
  for (int step = -8; step <= 8; step++) {
    const int32_t scale = (int32_t)std::clamp(std::lround(guess * std::pow(2.0, step / 8.0)), 1l, 8192l);
    const int64_t error = encode_at(x, scale, c1, c2, *h, &trial, trial_out);
    if (best < 0 || error < best) {
      best = error;
      *frame = trial;
      std::memcpy(out, trial_out, sizeof trial_out);
    }
  }
  h->s2 = out[30];
  h->s1 = out[31];
}

}  // namespace

void adx_writer_coefficients(uint32_t cutoff, uint32_t rate, int32_t *c1, int32_t *c2) {
  if (rate == 0) {  // a header a decoder refuses; no prediction
    *c1 = *c2 = 0;
    return;
  }
  const double root2 = std::sqrt(2.0);
  const double a = root2 - std::cos(2.0 * M_PI * cutoff / rate), b = root2 - 1.0;
  const double c = (a - std::sqrt((a + b) * (a - b))) / b;
  *c1 = (int32_t)std::trunc(c * 8192.0);
  *c2 = (int32_t)std::trunc(-4096.0 * c * c);
}

AixBytes adx_writer_header(uint32_t channels, uint32_t samples, const AdxWriterHeader &h) {
  AixBytes b = {0x80, 0x00};
  put16(&b, h.header_length);
  b.push_back(h.type);
  b.push_back(h.frame_bytes);
  b.push_back(h.bits);
  b.push_back((uint8_t)channels);
  put32(&b, h.rate);
  put32(&b, h.header_samples >= 0 ? (uint32_t)h.header_samples : samples);
  put16(&b, h.cutoff);
  b.push_back(4);  // version
  b.push_back(h.flags);
  const size_t start = (size_t)h.header_length + 4;
  if (start >= 6 && b.size() < start) {
    b.resize(start, 0);
    std::memcpy(b.data() + start - 6, "(c)CRI", 6);
  }
  return b;
}

AixBytes adx_writer_from_frames(uint32_t channels, const std::vector<AdxWriterFrame> &frames,
                                const AdxWriterHeader &header, uint32_t samples) {
  AixBytes b = adx_writer_header(channels, samples, header);
  for (const AdxWriterFrame &f : frames) put_frame(&b, f);
  return b;
}

AixBytes adx_writer_encode(const std::vector<int16_t> &samples, uint32_t channels, const AdxWriterHeader &header,
                           std::vector<int16_t> *reconstruction, bool end_mark) {
  const size_t count = channels ? samples.size() / channels : 0, frames = (count + 31) / 32;
  int32_t c1, c2;
  adx_writer_coefficients(header.cutoff, header.rate, &c1, &c2);
  AixBytes b = adx_writer_header(channels, (uint32_t)count, header);
  std::vector<History> history(channels);
  if (reconstruction) reconstruction->assign(count * channels, 0);
  for (size_t f = 0; f < frames; f++)
    for (uint32_t c = 0; c < channels; c++) {
      int32_t x[32], out[32];
      for (size_t i = 0; i < 32; i++) {
        const size_t n = f * 32 + i;
        x[i] = n < count ? samples[n * channels + c] : 0;
      }
      AdxWriterFrame frame;
      encode_frame(x, c1, c2, &history[c], &frame, out);
      put_frame(&b, frame);
      for (size_t i = 0; i < 32 && reconstruction; i++)
        if (f * 32 + i < count) (*reconstruction)[(f * 32 + i) * channels + c] = (int16_t)out[i];
    }
  if (end_mark)
    for (uint32_t c = 0; c < channels; c++) put_frame(&b, AdxWriterFrame{0x8000, {}});
  return b;
}

void aix_writer_chunk(AixBytes *file, const char tag[4], const AixBytes &body) {
  file->insert(file->end(), tag, tag + 4);
  put32(file, (uint32_t)body.size());
  file->insert(file->end(), body.begin(), body.end());
}

AixBytes aix_writer_piece(uint8_t index, uint8_t count, const uint8_t *piece, size_t size) {
  AixBytes body(8 + size, 0);
  body[0] = index;
  body[1] = count;
  if (size) std::memcpy(body.data() + 8, piece, size);
  return body;
}

AixBytes aix_writer_file(const std::vector<AixBytes> &streams, size_t piece_bytes) {
  AixBytes file;
  AixBytes head(24, 0);
  head[0] = (uint8_t)streams.size();
  aix_writer_chunk(&file, "AIXF", head);
  if (piece_bytes == 0) piece_bytes = 1;
  for (size_t at = 0;; at += piece_bytes) {
    bool any = false;
    for (size_t s = 0; s < streams.size(); s++) {
      if (at >= streams[s].size()) continue;
      const size_t n = std::min(piece_bytes, streams[s].size() - at);
      aix_writer_chunk(&file, "AIXP", aix_writer_piece((uint8_t)s, (uint8_t)streams.size(), streams[s].data() + at, n));
      any = true;
    }
    if (!any) break;
  }
  aix_writer_chunk(&file, "AIXE", AixBytes(8, 0));
  return file;
}

std::vector<int16_t> aix_writer_tones(const std::vector<double> &hz, uint32_t rate, uint32_t frames,
                                      double amplitude) {
  const size_t channels = hz.size();
  std::vector<int16_t> out(frames * channels);
  for (uint32_t n = 0; n < frames; n++)
    for (size_t c = 0; c < channels; c++)
      out[n * channels + c] = (int16_t)std::lround(amplitude * std::sin(2.0 * M_PI * hz[c] * n / rate));
  return out;
}
