/* Encoding side of the codecs (building patch data only). */
#include <algorithm>
#include <cstring>
#include <new>

#include <lzma.h>
#include <zstd.h>

#include "codec.h"
#include "codec_encode.h"
#include "parallel.h"

namespace olk {

namespace {

constexpr double kZstdSlack = 1.08;

int ZstdWindowLogFor(size_t n) {
  int log = 10;
  while (log < kMaxZstdWindowLog && (static_cast<size_t>(1) << log) < n) ++log;
  return log;
}

uint32_t Lzma2DictFor(size_t n) {
  uint32_t dict = 4096;
  while (dict < kMaxLzma2Dict && dict < n) dict <<= 1;
  return dict;
}

bool EncodeZstd(const uint8_t* src, size_t n, int level, std::vector<uint8_t>* out) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return false;
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, ZstdWindowLogFor(n));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
  out->resize(ZSTD_compressBound(n));
  size_t r = ZSTD_compress2(cctx, out->data(), out->size(), src, n);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(r)) return false;
  out->resize(r);
  return true;
}

/* `flat`: no literal context and no position bits (lc=lp=pb=0), which suits
 * the control and difference streams of deltas: their bytes depend little
 * on the byte before or on their position. */
bool EncodeLzma2(const uint8_t* src, size_t n, uint32_t preset, bool flat, std::vector<uint8_t>* out) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) return false;
  if (flat) opt.lc = opt.lp = opt.pb = 0;
  opt.dict_size = Lzma2DictFor(n);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  uint8_t prop = 0;
  if (lzma_properties_encode(&filters[0], &prop) != LZMA_OK) return false;
  out->resize(1 + lzma_stream_buffer_bound(n));
  (*out)[0] = prop;
  size_t pos = 1;
  lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, src, n, out->data(), &pos, out->size());
  if (r != LZMA_OK) return false;
  out->resize(pos);
  return true;
}

}  // namespace

bool EncodeWith(Codec codec, const uint8_t* src, size_t n, int zstd_level, std::vector<uint8_t>* out) {
  switch (codec) {
    case Codec::kStored:
      out->assign(src, src + n);
      return true;
    case Codec::kZstd:
      return EncodeZstd(src, n, zstd_level, out);
    case Codec::kLzma2:
      return EncodeLzma2(src, n, 9 | LZMA_PRESET_EXTREME, false, out);
  }
  return false;
}

bool EncodeBestOfEach(const std::vector<EncodeInput>& inputs, Effort effort, CoreBudget* budget,
                      std::vector<Encoded>* outs) {
  outs->assign(inputs.size(), Encoded());
  /* Every input's candidates in one list, the largest inputs first and
   * LZMA2 (the slowest at these settings) first within one: a core that is
   * done picks up the next candidate of any input, instead of idling while
   * another input's codecs run one after the other. */
  struct Job {
    size_t input, candidate;
  };
  std::vector<Job> jobs;
  std::vector<std::vector<uint8_t>> candidates[3];
  for (auto& c : candidates) c.resize(inputs.size());
  std::vector<size_t> order(inputs.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return inputs[a].n > inputs[b].n; });
  for (size_t k : order) {
    const size_t n = inputs[k].n;
    if (n == 0) continue;
    /* Inputs under a MiB also try LZMA2 without literal context. */
    const size_t tries = effort == Effort::kBest ? (n >= (1u << 20) ? 2 : 3) : 1;
    for (size_t i : {size_t{1}, size_t{2}, size_t{0}})
      if (i < tries) jobs.push_back(Job{k, i});
  }
  std::vector<char> ok(jobs.size(), 1);
  RunParallel(
      jobs.size(),
      [&](size_t j) {
        const EncodeInput& in = inputs[jobs[j].input];
        const size_t i = jobs[j].candidate;
        /* Large inputs get lighter settings: the strongest ones cost
         * several seconds per MiB for a few per cent. */
        const bool large = in.n > (2u << 20);
        const int zstd_level = effort == Effort::kFast ? 9 : large ? 15 : 19;
        const uint32_t lzma_preset = large ? 6 : (9 | LZMA_PRESET_EXTREME);
        std::vector<uint8_t>& out = candidates[i][jobs[j].input];
        try {
          ok[j] = i == 0 ? EncodeZstd(in.data, in.n, zstd_level, &out)
                         : EncodeLzma2(in.data, in.n, lzma_preset, i == 2, &out);
        } catch (const std::bad_alloc&) {
          ok[j] = 0;
        }
      },
      budget);
  for (char o : ok)
    if (!o) return false;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const EncodeInput& in = inputs[k];
    Encoded& best = (*outs)[k];
    best.codec = Codec::kStored;
    best.bytes.assign(in.data, in.data + in.n);
    if (in.n == 0) continue;
    std::vector<uint8_t>& z = candidates[0][k];
    std::vector<uint8_t>& l = candidates[1][k];
    std::vector<uint8_t>& flat = candidates[2][k];
    if (!flat.empty() && (l.empty() || flat.size() < l.size())) l.swap(flat);
    /* zstd decodes several times faster than LZMA2: it wins ties, and on
     * inputs of a MiB or more (where decoding time shows) it wins while it
     * is at most kZstdSlack larger. */
    if (!z.empty() && z.size() < best.bytes.size()) {
      best.bytes.swap(z);
      best.codec = Codec::kZstd;
    }
    const bool zstd_kept = best.codec == Codec::kZstd && in.n >= (1u << 20) && !l.empty() &&
                           static_cast<double>(best.bytes.size()) <= kZstdSlack * static_cast<double>(l.size());
    if (!zstd_kept && !l.empty() && l.size() < best.bytes.size()) {
      best.bytes.swap(l);
      best.codec = Codec::kLzma2;
    }
  }
  return true;
}

bool EncodeBest(const uint8_t* src, size_t n, Effort effort, CoreBudget* budget, Codec* codec,
                std::vector<uint8_t>* out) {
  std::vector<Encoded> outs;
  if (!EncodeBestOfEach({EncodeInput{src, n}}, effort, budget, &outs)) return false;
  *codec = outs[0].codec;
  out->swap(outs[0].bytes);
  return true;
}

}  // namespace olk
