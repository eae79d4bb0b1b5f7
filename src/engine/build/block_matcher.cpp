#include "block_matcher.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bytes.h"
#include "delta_writers.h"
#include "hash.h"
#include "work_meter.h"

namespace olk {

namespace {

/* Polynomial rolling hash modulo 2^64: h = sum x[i] * K^(B-1-i). */
constexpr uint64_t kRollMul = 0x9E3779B97F4A7C15ull;
/* Reads come in pieces of this size; the windows hold a few of them. */
constexpr size_t kReadChunk = 1 << 20;

uint64_t PowMul(size_t e) {
  uint64_t r = 1, b = kRollMul;
  for (; e; e >>= 1, b *= b)
    if (e & 1) r *= b;
  return r;
}

uint64_t HashBlock(const uint8_t* p, size_t n) {
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) h = h * kRollMul + p[i];
  return h;
}

/* Bytes [base, base + len) of a file, held in one buffer. */
class FileWindow {
 public:
  FileWindow(File& f, uint64_t size, size_t cap) : f_(f), size_(size), buf_(cap) {}
  const uint8_t* At(uint64_t pos) const { return buf_.data() + (pos - base_); }
  uint64_t size() const { return size_; }

 protected:
  File& f_;
  uint64_t size_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;
  size_t len_ = 0;
};

/* Sequential reader of the new file: holds new[base, base + len) and
 * hashes every byte once, as it first comes in. */
class NewWindow : public FileWindow {
 public:
  NewWindow(File& f, size_t cap) : FileWindow(f, f.Size(), cap) {}

  /* Ensure(): makes [keep, end) present (end clipped to the file). */
  IoStatus Ensure(uint64_t keep, uint64_t end) {
    end = std::min(end, size_);
    if (keep >= base_ && end <= base_ + len_) return IoStatus::kOk;
    if (keep > base_) {
      const size_t drop = static_cast<size_t>(std::min<uint64_t>(keep - base_, len_));
      std::memmove(buf_.data(), buf_.data() + drop, len_ - drop);
      base_ += drop;
      len_ -= drop;
    }
    while (base_ + len_ < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - len_, size_ - (base_ + len_)));
      if (want == 0) return IoStatus::kIoError; /* window too small for the request */
      size_t got = 0;
      IoStatus s = f_.ReadAt(base_ + len_, buf_.data() + len_, want, &got);
      if (s != IoStatus::kOk) return s;
      if (got == 0) return IoStatus::kIoError; /* the file shrank while it was read */
      hasher_.Update(buf_.data() + len_, got);
      len_ += got;
    }
    return IoStatus::kOk;
  }
  /* Drain(): reads and hashes the rest, for the file's hash. */
  IoStatus Drain() {
    while (base_ + len_ < size_) {
      IoStatus s = Ensure(base_ + len_, std::min<uint64_t>(size_, base_ + len_ + kReadChunk));
      if (s != IoStatus::kOk) return s;
    }
    return IoStatus::kOk;
  }
  Hash128 Digest() const { return hasher_.Digest(); }

 private:
  Hasher hasher_;
};

/* Random-access reader of the old file through one window. */
class OldWindow : public FileWindow {
 public:
  OldWindow(File& f, uint64_t size) : FileWindow(f, size, kReadChunk) {}
  /* Get(): `n` bytes (at most kReadChunk, within the file) from `at`. */
  const uint8_t* Get(uint64_t at, size_t n, IoStatus* s) {
    if (at < base_ || at + n > base_ + len_) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), size_ - at));
      size_t got = 0;
      *s = f_.ReadAt(at, buf_.data(), want, &got);
      if (*s != IoStatus::kOk) return nullptr;
      if (got < n) {
        *s = IoStatus::kIoError;
        return nullptr;
      }
      base_ = at;
      len_ = got;
    }
    return At(at);
  }
};

/* A match is grown past bytes that differ for as long as its bytes agree
 * more often than not: in a rebuilt program, code that kept its place
 * between two builds differs only in the addresses it holds, which moved,
 * and a copy that carries those few differing bytes costs far less than
 * literals. Each agreeing byte scores one, each differing byte minus one;
 * the copy ends where the score was highest, and the search for that end
 * gives up once the score has fallen this far below it (about as many
 * bytes into data that has nothing in common). */
constexpr int64_t kGiveUp = 32;

/* Scores byte pairs in order and keeps the length with the best score. */
class AgreementScore {
 public:
  /* Add(): false once the score has fallen kGiveUp below its best. */
  bool Add(bool agree) {
    score_ += agree ? 1 : -1;
    misses_ += agree ? 0 : 1;
    ++len_;
    if (score_ > best_) {
      best_ = score_;
      best_len_ = len_;
      misses_at_best_ = misses_;
    }
    return score_ > best_ - kGiveUp;
  }
  /* AddAgreeing(): `n` agreeing pairs at once. */
  void AddAgreeing(uint64_t n) {
    score_ += static_cast<int64_t>(n);
    len_ += n;
    if (score_ > best_) {
      best_ = score_;
      best_len_ = len_;
      misses_at_best_ = misses_;
    }
  }
  uint64_t best_len() const { return best_len_; }
  /* Whether every pair up to the best length agreed. */
  bool exact() const { return misses_at_best_ == 0; }

 private:
  int64_t score_ = 0, best_ = 0;
  uint64_t len_ = 0, best_len_ = 0, misses_ = 0, misses_at_best_ = 0;
};

struct BlockKey {
  uint64_t hash;
  uint32_t block;
  bool operator<(const BlockKey& o) const { return hash != o.hash ? hash < o.hash : block < o.block; }
} __attribute__((packed));


/* GrowBack(): how far the match at old `match` grows backwards over the
 * `lim` new bytes that end at `lit_end`, past differing bytes too. */
IoStatus GrowBack(OldWindow& ow, uint64_t match, const uint8_t* lit_end, uint64_t lim, uint64_t* back) {
  AgreementScore score;
  bool go = true;
  IoStatus s = IoStatus::kOk;
  /* A first short step: most matches grow back only a little. */
  for (uint64_t done = 0, step_cap = 4096; go && done < lim; step_cap = kReadChunk) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(step_cap, lim - done));
    const uint8_t* o = ow.Get(match - done - step, step, &s);
    if (!o) return s;
    for (size_t j = 1; go && j <= step; ++j) go = score.Add(o[step - j] == lit_end[-static_cast<int64_t>(done + j)]);
    done += step;
  }
  *back = score.best_len();
  return IoStatus::kOk;
}

/* GrowForward(): grows the match of *len bytes, new `pos` against old
 * `match`, along its diagonal; *exact when no byte it took differs. */
IoStatus GrowForward(NewWindow& nw, OldWindow& ow, uint64_t pos, uint64_t match, size_t B, uint64_t* len,
                     bool* exact) {
  AgreementScore score;
  IoStatus s = IoStatus::kOk;
  for (uint64_t done = 0, from = *len; ;) {
    const uint64_t n_at = pos + from + done, o_at = match + from + done;
    const size_t step =
        static_cast<size_t>(std::min<uint64_t>({kReadChunk / 2, nw.size() - n_at, ow.size() - o_at}));
    if (step == 0) break;
    if ((s = nw.Ensure(n_at > B ? n_at - B : 0, n_at + step)) != IoStatus::kOk) return s;
    const uint8_t* o = ow.Get(o_at, step, &s);
    if (!o) return s;
    const uint8_t* n = nw.At(n_at);
    bool go = true;
    for (size_t i = 0; go && i < step;) {
      const size_t same = static_cast<size_t>(CommonPrefix(o + i, n + i, step - i));
      score.AddAgreeing(same);
      i += same;
      if (i < step) {
        go = score.Add(false);
        ++i;
      }
    }
    if (!go) break;
    done += step;
  }
  *len += score.best_len();
  *exact = score.exact();
  return IoStatus::kOk;
}

/* WriteCopyDiffs(): the differences of the copy of `back + len` bytes
 * that starts `back` before new `pos` and old `match`, in its order: the
 * part grown backwards (new bytes before `lit_end`), the block of `B`
 * bytes, the part grown forwards (new bytes read again into *again: the
 * new file's window has moved on). */
IoStatus WriteCopyDiffs(File& new_file, OldWindow& ow, uint64_t pos, uint64_t match, size_t B,
                        const uint8_t* lit_end, uint64_t back, uint64_t len, bool forward_exact,
                        std::vector<uint8_t>* again, SparseWriter* out) {
  CopyDiffs diffs(out, back + len);
  IoStatus s = IoStatus::kOk;
  for (uint64_t done = back; done > 0;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(kReadChunk, done));
    const uint8_t* o = ow.Get(match - done, step, &s);
    if (!o) return s;
    diffs.Feed(lit_end - done, o, step);
    done -= step;
  }
  diffs.FeedSame(B);
  if (forward_exact) {
    diffs.FeedSame(len - B);
    return IoStatus::kOk;
  }
  for (uint64_t done = B; done < len;) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(again->size(), len - done));
    size_t got = 0;
    if ((s = new_file.ReadAt(pos + done, again->data(), step, &got)) != IoStatus::kOk) return s;
    if (got != step) return IoStatus::kIoError;
    const uint8_t* o = ow.Get(match + done, step, &s);
    if (!o) return s;
    diffs.Feed(again->data(), o, step);
    done += step;
  }
  return IoStatus::kOk;
}

}  // namespace

size_t BlockSizeFor(uint64_t old_size) {
  size_t b = 512;
  while (old_size / b > (1u << 20)) b <<= 1;
  return b;
}

IoStatus ComputeBlockDelta(File& old_file, File& new_file, size_t block_size, DeltaStreams* out, Hash128* old_hash,
                           Hash128* new_hash, WorkMeter* meter) {
  const uint64_t old_size = old_file.Size();
  size_t B = std::max<size_t>(block_size, 16);
  while (old_size / B > 0xFFFFFFFFull) B <<= 1; /* block numbers fit the table's 32 bits */
  out->control.clear();
  out->diff.clear();
  out->extra.clear();
  out->records = 0;

  /* The table: one key per whole block of the old file, read in order
   * (and hashed for the file's hash on the way). */
  std::vector<BlockKey> table;
  {
    table.reserve(static_cast<size_t>(old_size / B));
    std::vector<uint8_t> buf(std::max(kReadChunk / B, size_t(1)) * B);
    Hasher hasher;
    MeterBegin(meter, "reading the old file", old_size);
    for (uint64_t at = 0; at < old_size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), old_size - at));
      size_t got = 0;
      IoStatus s = old_file.ReadAt(at, buf.data(), want, &got);
      if (s != IoStatus::kOk) return s;
      if (got != want) return IoStatus::kIoError;
      hasher.Update(buf.data(), got);
      for (size_t i = 0; i + B <= got; i += B)
        table.push_back(BlockKey{HashBlock(buf.data() + i, B), static_cast<uint32_t>((at + i) / B)});
      at += got;
      MeterAdd(meter, got);
    }
    *old_hash = hasher.Digest();
    std::sort(table.begin(), table.end());
  }
  /* A bit per hash prefix, so that most positions of the new file cost no
   * search of the table. */
  unsigned filter_bits = 16;
  while ((size_t(1) << filter_bits) < table.size() * 8 && filter_bits < 30) ++filter_bits;
  std::vector<uint64_t> filter((size_t(1) << filter_bits) / 64 + 1);
  auto slot = [&](uint64_t h) { return static_cast<size_t>((h * 0xD6E8FEB86659FD93ull) >> (64 - filter_bits)); };
  for (const BlockKey& k : table) filter[slot(k.hash) / 64] |= 1ull << (slot(k.hash) % 64);

  NewWindow nw(new_file, 4 * kReadChunk + 2 * B);
  OldWindow ow(old_file, old_size);
  const uint64_t new_size = nw.size();
  const uint64_t out_pow = PowMul(B - 1);
  RecordWriter records(out);
  SparseWriter diff(&out->diff);
  std::vector<uint8_t> again(kReadChunk / 2); /* new bytes read again for a copy's differences */
  IoStatus s = IoStatus::kOk;

  uint64_t pos = 0, lit_start = 0;        /* scan position; start of the pending literals */
  uint64_t rec_old = 0, rec_copy = 0;     /* the pending record's copy */
  int64_t diagonal = 0;                   /* old minus new position of the last match */
  uint64_t h = 0;
  bool fresh = true;
  MeterBegin(meter, "block matching", new_size);
  uint64_t told = 0;
  while (table.size() && pos + B <= new_size) {
    if (pos - told >= kReadChunk) {
      MeterAdd(meter, pos - told);
      told = pos;
    }
    if ((s = nw.Ensure(pos > B ? pos - B : 0, pos + B + 1)) != IoStatus::kOk) return s;
    if (fresh) {
      h = HashBlock(nw.At(pos), B);
      fresh = false;
    }
    uint64_t match = ~0ull;
    const size_t f = slot(h);
    if (filter[f / 64] >> (f % 64) & 1) {
      auto it = std::lower_bound(table.begin(), table.end(), BlockKey{h, 0});
      /* Among equal blocks, the one nearest the last match's diagonal:
       * the data around an overwritten piece stays in place, and after an
       * insertion or a deletion the copy goes on close by, where a block
       * that also occurs elsewhere would send it astray. */
      const uint64_t want = static_cast<uint64_t>(static_cast<int64_t>(pos) + diagonal);
      uint64_t nearest = ~0ull;
      for (int tries = 0; it != table.end() && it->hash == h && tries < 16; ++it, ++tries) {
        const uint64_t at = uint64_t(it->block) * B;
        const uint64_t gap = at > want ? at - want : want - at;
        if (gap >= nearest) continue;
        const uint8_t* o = ow.Get(at, B, &s);
        if (!o) return s;
        if (std::memcmp(o, nw.At(pos), B) != 0) continue;
        match = at;
        nearest = gap;
        if (gap == 0) break;
      }
    }
    if (match == ~0ull) {
      out->extra.push_back(*nw.At(pos));
      if (pos + B < new_size) h = (h - *nw.At(pos) * out_pow) * kRollMul + *nw.At(pos + B);
      ++pos;
      continue;
    }
    /* Grown backwards over the literals just sent (their new bytes are the
     * literal stream's tail) and forwards, then its differences written. */
    const uint8_t* const lit_end = out->extra.data() + out->extra.size();
    uint64_t back = 0, len = B;
    bool forward_exact = true;
    if ((s = GrowBack(ow, match, lit_end, std::min<uint64_t>(pos - lit_start, match), &back)) != IoStatus::kOk ||
        (s = GrowForward(nw, ow, pos, match, B, &len, &forward_exact)) != IoStatus::kOk ||
        (s = WriteCopyDiffs(new_file, ow, pos, match, B, lit_end, back, len, forward_exact, &again, &diff)) !=
            IoStatus::kOk)
      return s;
    const uint64_t start = pos - back;
    out->extra.resize(out->extra.size() - back);
    records.Put(rec_old, rec_copy, start - lit_start);
    rec_old = match - back;
    rec_copy = back + len;
    diagonal = static_cast<int64_t>(match) - static_cast<int64_t>(pos);
    pos += len;
    lit_start = pos;
    fresh = true;
  }
  /* The tail that no block can match. */
  while (pos < new_size) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(kReadChunk, new_size - pos));
    if ((s = nw.Ensure(pos, pos + step)) != IoStatus::kOk) return s;
    out->extra.insert(out->extra.end(), nw.At(pos), nw.At(pos) + step);
    pos += step;
  }
  records.Put(rec_old, rec_copy, new_size - lit_start);
  MeterAdd(meter, new_size - told);
  diff.Finish();
  if ((s = nw.Drain()) != IoStatus::kOk) return s;
  *new_hash = nw.Digest();
  return IoStatus::kOk;
}

}  // namespace olk
