#include "hash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <xxhash.h>

namespace olk {

bool Hash128::operator==(const Hash128& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }

std::string Hash128::Hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    s[2 * i] = kDigits[bytes[i] >> 4];
    s[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return s;
}

static Hash128 FromXxh(XXH128_hash_t h) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  Hash128 out;
  std::memcpy(out.bytes, c.digest, 16);
  return out;
}

Hasher::Hasher() : state_(XXH3_createState()) {
  if (state_) XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

Hasher::~Hasher() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }

void Hasher::Update(const void* data, size_t n) {
  if (state_ && n) XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), data, n);
}

Hash128 Hasher::Digest() const {
  if (!state_) return Hash128();
  return FromXxh(XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_)));
}

Hash128 HashBytes(const void* data, size_t n) { return FromXxh(XXH3_128bits(data, n)); }

IoStatus HashFile(File& file, Hash128* out, const std::function<void(size_t)>& read) {
  Hasher hasher;
  if (!hasher.ok()) return IoStatus::kNoMemory;
  /* Sized to the file and not zeroed: most client files are small. At
   * most 256 KiB, so that the hash reads what the read just wrote from
   * the cache, not from memory (a 94 MB file: 15 ms with 1 MiB, 10 ms with
   * 256 KiB). */
  const size_t size = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(file.Size(), 256 << 10)));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  if (!buf) return IoStatus::kNoMemory;
  for (uint64_t pos = 0;;) {
    size_t got = 0;
    const IoStatus s = file.ReadAt(pos, buf.get(), size, &got);
    if (s != IoStatus::kOk) return s;
    if (got == 0) break;
    hasher.Update(buf.get(), got);
    if (read) read(got);
    pos += got;
  }
  *out = hasher.Digest();
  return IoStatus::kOk;
}

}  // namespace olk
