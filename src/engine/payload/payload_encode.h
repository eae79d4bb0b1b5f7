/* The encoding side of payloads (payload.h). */
#ifndef OLKENG_PAYLOAD_ENCODE_H
#define OLKENG_PAYLOAD_ENCODE_H

#include <cstdint>
#include <vector>

#include "codec_encode.h"
#include "delta.h"
#include "encode_side.h"
#include "olkeng/engine.h"

namespace olk {

/* EncodeDeltaApart():
 * Encodes the three streams of a delta one after another into `out`, each
 * in the codec that makes it smallest at `effort`, and describes them in
 * `entry` as kept apart, starting at offset `base` of the patch data.
 * @return false when memory runs out. */
bool EncodeDeltaApart(const DeltaStreams& streams, Effort effort, CoreBudget* budget, uint64_t base, PatchEntry* entry,
                      std::vector<uint8_t>* out);

}  // namespace olk

#endif
