/* Writing the container: the manifest and the header, as the reader
 * (patch_format.cpp) takes them back. */
#include "patch_writer.h"

#include "bytes.h"

namespace olk {

namespace {

// Writes the codec byte, then the decoded size only when `with_size` is set, then the encoded size
// only for codecs 2 and up; a reader has to apply the same two tests to find where the next field
// starts.
void PutRef(std::vector<uint8_t>* out, const StreamRef& r, bool with_size) {
  PutU8(out, r.codec);
  if (with_size) PutVarint(out, r.decoded_size);
  if (r.codec >= 2) PutVarint(out, r.encoded_size);
}

}  // namespace

void AppendManifest(const std::vector<PatchEntry>& entries, std::vector<uint8_t>* out, uint16_t version) {
  for (const PatchEntry& e : entries) {
    PutU8(out, static_cast<uint8_t>(e.kind));
    PutVarint(out, e.path.size());
    PutBytes(out, e.path.data(), e.path.size());
    // From version 3 on, an added file carries a source name; an empty source is written as a lone
    // zero length, with no old size or hash after it.
    if (version >= 3 && e.kind == EntryKind::kAddFile) {
      PutVarint(out, e.source.size());
      PutBytes(out, e.source.data(), e.source.size());
      if (!e.source.empty()) {
        PutVarint(out, e.old_size);
        PutBytes(out, e.old_hash.bytes, 16);
      }
    }
    if (HasOld(e.kind)) {
      PutVarint(out, e.old_size);
      PutBytes(out, e.old_hash.bytes, 16);
    }
    if (HasNew(e.kind)) {
      PutVarint(out, e.new_size);
      PutBytes(out, e.new_hash.bytes, 16);
      if (version >= 5) PutU8(out, static_cast<uint8_t>(e.mode));
      // One tag byte names the encoding. A copy (tag 3) carries no stream reference, windowed LZ
      // (5) carries one, and a delta (2, or 4 for executables) carries one for each stream.
      if (e.encoding == Encoding::kCopy) {
        PutU8(out, 3);
      } else if (e.encoding == Encoding::kWindowedLz) {
        PutU8(out, 5);
        PutRef(out, e.streams[0], true);
      } else if (IsDelta(e.encoding)) {
        PutU8(out, e.encoding == Encoding::kExecutableDelta ? 4 : 2);
        for (const StreamRef& r : e.streams) PutRef(out, r, true);
      } else {
        PutU8(out, 1);
        PutRef(out, e.streams[0], false);
      }
    }
  }
}

void AppendPatchHead(uint32_t entry_count, uint8_t codec, uint64_t index_size, const std::vector<uint8_t>& encoded_index,
                     uint64_t separate_size, std::vector<uint8_t>* out, uint16_t version) {
  // The region is built first because its size goes into the header. The header fields add up to
  // 8+2+2+4+8+4+4 = 32 bytes, which is kHeaderSize. The total size counts everything, so a
  // 100-byte region with 1000 bytes of streams gives 32+100+1000+16 = 1148.
  std::vector<uint8_t> region;
  PutU8(&region, codec);
  PutVarint(&region, index_size);
  PutBytes(&region, encoded_index.data(), encoded_index.size());
  PutBytes(out, kPatchMagic, 8);
  PutLE(out, version, 2);
  PutLE(out, kHeaderSize, 2);
  PutLE(out, 0, 4);
  PutLE(out, kHeaderSize + region.size() + separate_size + kTrailerSize, 8);
  PutLE(out, region.size(), 4);
  PutLE(out, entry_count, 4);
  PutBytes(out, region.data(), region.size());
}

}  // namespace olk
