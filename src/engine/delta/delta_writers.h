/*
 * Writers of a delta's control and difference streams (delta.h), shared by
 * the three ways the builder finds matches: the suffix-array delta, the
 * near-identical pass and the block matcher.
 */
#ifndef OLKENG_DELTA_WRITERS_H
#define OLKENG_DELTA_WRITERS_H

#include "encode_side.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"
#include "delta.h"

namespace olk {

/* Writes control records: each seek counts from the end of the last copy
 * of at least kHomeCopy bytes. Records that produce nothing are dropped. */
class RecordWriter {
 public:
  explicit RecordWriter(DeltaStreams* out) : out_(out) {}
  void Put(uint64_t old_pos, uint64_t copy, uint64_t extra) {
    if (copy == 0 && extra == 0) return;
    const int64_t seek = copy ? static_cast<int64_t>(old_pos - home_) : 0;
    PutVarint(&out_->control, ZigZag(seek));
    PutVarint(&out_->control, copy);
    PutVarint(&out_->control, extra);
    ++out_->records;
    copied_ += copy;
    if (copy >= kHomeCopy) home_ = old_pos + copy;
  }
  /* The bytes the records copied so far. */
  uint64_t copied() const { return copied_; }

 private:
  DeltaStreams* out_;
  uint64_t home_ = 0, copied_ = 0;
};

/* Writes the difference stream in its sparse form: runs of unchanged
 * bytes, each followed by the shortest signed little-endian form of a
 * word's difference. */
class SparseWriter {
 public:
  explicit SparseWriter(std::vector<uint8_t>* out) : out_(out) {}
  void Same(uint64_t n = 1) { zeros_ += n; }
  /* Word(): `width` new and old bytes (1 to kMaxDiffBytes) that differ. */
  void Word(const uint8_t* nw, const uint8_t* old, size_t width) {
    uint64_t n = 0, o = 0;
    for (size_t i = 0; i < width; ++i) {
      n |= static_cast<uint64_t>(nw[i]) << (8 * i);
      o |= static_cast<uint64_t>(old[i]) << (8 * i);
    }
    const unsigned bits = static_cast<unsigned>(8 * width);
    const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
    uint64_t d = (n - o) & mask;
    if (d & (1ull << (bits - 1))) d |= ~mask; /* as a signed number */
    const int64_t sd = static_cast<int64_t>(d);
    size_t k = 1;
    while (k < width && (sd < -(int64_t(1) << (8 * k - 1)) || sd >= (int64_t(1) << (8 * k - 1)))) ++k;
    PutVarint(out_, zeros_);
    PutVarint(out_, k);
    for (size_t i = 0; i < k; ++i) out_->push_back(static_cast<uint8_t>(d >> (8 * i)));
    zeros_ = 0;
  }
  void Finish() {
    if (zeros_) {
      PutVarint(out_, zeros_);
      PutVarint(out_, 0);
    }
    zeros_ = 0;
  }

 private:
  std::vector<uint8_t>* out_;
  uint64_t zeros_ = 0;
};

/* Writes one copy's differences to a SparseWriter, fed its byte pairs in
 * order (all at once or piece by piece), the way the applier reads them:
 * a differing byte starts a word of up to kMaxDiffBytes bytes, fewer only
 * where the copy ends. */
class CopyDiffs {
 public:
  CopyDiffs(SparseWriter* out, uint64_t len) : out_(out), left_(len) {}
  void Feed(const uint8_t* nw, const uint8_t* old, size_t n) {
    for (size_t i = 0; i < n;) {
      if (fill_ == width_) { /* between words: agreeing runs at once */
        const size_t same = static_cast<size_t>(CommonPrefix(nw + i, old + i, n - i));
        out_->Same(same);
        left_ -= same;
        i += same;
        if (i == n) break;
      }
      Pair(nw[i], old[i]);
      ++i;
    }
  }
  /* FeedSame(): `n` pairs known to agree. */
  void FeedSame(uint64_t n) {
    for (; n > 0 && fill_ < width_; --n) Pair(0, 0);
    out_->Same(n);
    left_ -= n;
  }

 private:
  void Pair(uint8_t n, uint8_t o) {
    if (fill_ < width_) {
      nw_[fill_] = n;
      old_[fill_] = o;
      if (++fill_ == width_) out_->Word(nw_, old_, width_);
    } else if (n == o) {
      out_->Same();
    } else {
      width_ = static_cast<size_t>(std::min<uint64_t>(kMaxDiffBytes, left_));
      nw_[0] = n;
      old_[0] = o;
      fill_ = 1;
      if (fill_ == width_) out_->Word(nw_, old_, width_);
    }
    --left_;
  }

  SparseWriter* out_;
  uint64_t left_;
  size_t width_ = 0, fill_ = 0;
  uint8_t nw_[kMaxDiffBytes], old_[kMaxDiffBytes];
};

}  // namespace olk

#endif
