/* The encoding side of the codecs: what the builder compresses payload
 * streams with. Never included by what applies (patcheng.dll links no
 * compressor). */
#ifndef OLKENG_CODEC_ENCODE_H
#define OLKENG_CODEC_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec.h"
#include "encode_side.h"

namespace olk {

class CoreBudget;

/* Effort of an encoding: what is tried for each stream. */
enum class Effort : uint8_t {
  kFast,  /* zstd only, a middle level */
  kBest,  /* zstd at a high level and LZMA2 (extreme), the smaller wins */
};

/* Bytes to encode, and what EncodeBestOfEach() made of them. */
struct EncodeInput {
  const uint8_t* data;
  size_t n;
};
struct Encoded {
  Codec codec = Codec::kStored;
  std::vector<uint8_t> bytes;
};

/* EncodeBestOfEach():
 * EncodeBest() of every input (the same bytes), with the candidates of all
 * of them shared out over the cores `budget` grants, so that the cores
 * stay busy until the last is done. Throws std::bad_alloc where the
 * lists cannot be made. @return false when memory runs out. */
bool EncodeBestOfEach(const std::vector<EncodeInput>& inputs, Effort effort, CoreBudget* budget,
                      std::vector<Encoded>* outs);

/* EncodeBest():
 * Encodes `n` bytes with the codec that gives the fewest bytes among those
 * that `effort` tries, never more than stored. Tries them in parallel when
 * `budget` (may be NULL) grants a core. Deterministic.
 * @return false when memory runs out. */
bool EncodeBest(const uint8_t* src, size_t n, Effort effort, CoreBudget* budget, Codec* codec,
                std::vector<uint8_t>* out);

/* EncodeWith():
 * Encodes `n` bytes with one given codec. @return false when memory runs
 * out or the codec fails. */
bool EncodeWith(Codec codec, const uint8_t* src, size_t n, int zstd_level, std::vector<uint8_t>* out);

}  // namespace olk

#endif
