// Windowed LZ payloads: round trips across segment and window edges, and
// streams that lie about their windows or lengths.
#include <gtest/gtest.h>

#include <algorithm>

#include "bytes.h"
#include "codec.h"
#include "codec_encode.h"
#include "delta_encode.h"
#include "engine_test_support.h"
#include "olkeng/engine.h"
#include "parallel.h"
#include "patch_format.h"
#include "window_lz.h"
#include "window_lz_encode.h"

namespace {

using olktest::Bytes;

// A build far apart: pieces of 8 to 40 bytes taken from near the same
// place in the old file, each followed by a new byte, so that every match
// is short (where a delta of copies does worst).
Bytes FarApart(const Bytes& old, uint32_t seed) {
  Bytes out;
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] { return x = x * 1103515245u + 12345u, x >> 8; };
  for (size_t pos = 0; pos + 64 < old.size();) {
    const size_t n = 8 + next() % 33;
    const size_t from = std::min(old.size() - n, pos > 2000 ? pos - 2000 + next() % 4000 : pos);
    out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
               old.begin() + static_cast<std::ptrdiff_t>(from + n));
    out.push_back(static_cast<uint8_t>(next()));
    pos += n;
  }
  return out;
}

// Small shapes keep the tests fast; the builder's are the largest.
constexpr unsigned kSeg = 14, kWin = 15;  // 16 KiB, 32 KiB

// How the stream reaches the decoder: kept as it is, its segments are
// read where they lie and decoded two at a time; coded, they come through
// the stream's decoder in order, one at a time.
enum class Kept { kAsItIs, kCoded };

// `declared_old`: the old file's size as the patch knows it, when the
// file differs.
olk::Result Decode(const Bytes& stream, const Bytes& old, uint64_t new_size, Bytes* out,
                   Kept kept = Kept::kAsItIs, uint64_t declared_old = 0) {
  Bytes coded;
  if (kept == Kept::kCoded && !olk::EncodeWith(olk::Codec::kZstd, stream.data(), stream.size(), 3, &coded))
    return olk::Result::kNoMemory;
  const Bytes& held = kept == Kept::kCoded ? coded : stream;
  olk::SpanFile in_file(held.data(), held.size());
  olk::StreamDecoder in;
  olk::Result r = in.Init(&in_file, 0, held.size(), kept == Kept::kCoded ? olk::Codec::kZstd : olk::Codec::kStored,
                          stream.size());
  if (r != olk::Result::kOk) return r;
  olktest::MemFile old_file(old);
  olktest::VectorSink sink;
  r = olk::DecodeWindowedLz(in, declared_old ? declared_old : old.size(), new_size, old_file, sink);
  *out = sink.out;
  return r;
}

TEST(WindowedLz, RoundTripsAcrossSegmentsAndWindows) {
  const size_t seg = size_t{1} << kSeg, win = size_t{1} << kWin;
  struct Case {
    const char* what;
    size_t old_size, new_size;
  } cases[] = {
      {"a small file, the whole old file as its window", 3000, 3100},
      {"one segment exactly", 2 * seg, seg},
      {"segments and a one-byte remainder, old larger than a window", 4 * win, 5 * seg + 1},
      {"old a byte larger than a window", win + 1, seg + 7},
  };
  olk::CoreBudget budget(1);
  for (const Case& c : cases) {
    const Bytes old = olktest::Random(c.old_size, 7);
    Bytes nw = FarApart(old, 3);
    nw.resize(c.new_size, 0x5a);
    Bytes stream, out, alone;
    ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw.data(), nw.size(), &budget, &stream, kSeg, kWin))
        << c.what;
    for (Kept kept : {Kept::kAsItIs, Kept::kCoded}) {
      ASSERT_EQ(Decode(stream, old, nw.size(), &out, kept), olk::Result::kOk) << c.what;
      EXPECT_TRUE(out == nw) << c.what;
    }
    // The bytes do not depend on the cores given.
    ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw.data(), nw.size(), nullptr, &alone, kSeg, kWin));
    EXPECT_TRUE(alone == stream) << c.what;
  }
  // The builder's own shape, once: two segments.
  const Bytes old = olktest::Random(512 * 1024, 5);
  Bytes nw;
  for (uint32_t seed = 1; nw.size() <= (size_t{1} << olk::kLzSegmentLog); ++seed) {
    const Bytes more = FarApart(old, seed);
    nw.insert(nw.end(), more.begin(), more.end());
  }
  Bytes stream, out;
  ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw.data(), nw.size(), &budget, &stream));
  ASSERT_EQ(Decode(stream, old, nw.size(), &out), olk::Result::kOk);
  EXPECT_TRUE(out == nw);
}

// Segments that take long to decode (short matches) beside ones that take
// no time (one repeated byte), half a MiB each: the thread on a quick one
// runs ahead, fills the chunks it may take and waits for its turn. The
// bytes come out in order; a sink that refuses midway stops both threads.
TEST(WindowedLz, ThreadsRunningAheadOfEachOther) {
  constexpr unsigned kHalfMiB = 19;
  const size_t seg = size_t{1} << kHalfMiB;
  const Bytes old = olktest::Random(size_t{1} << kWin, 17);
  Bytes nw;
  for (uint32_t seed = 1; nw.size() < 8 * seg + 1000; ++seed) {
    Bytes piece;
    while (piece.size() < seg) {
      const Bytes more = FarApart(old, seed++);
      piece.insert(piece.end(), more.begin(), more.end());
    }
    piece.resize(seg);
    nw.insert(nw.end(), piece.begin(), piece.end());
    nw.resize(nw.size() + seg, static_cast<uint8_t>(seed));
  }
  nw.resize(8 * seg + 1000);
  olk::CoreBudget budget(2);
  Bytes stream, out;
  ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw.data(), nw.size(), &budget, &stream, kHalfMiB, kWin));
  ASSERT_EQ(Decode(stream, old, nw.size(), &out), olk::Result::kOk);
  EXPECT_TRUE(out == nw);

  class RefusingSink : public olk::ByteSink {
   public:
    olk::Result Put(const uint8_t*, size_t n) override {
      if (taken + n > 100 * 1024) return olk::Result::kDiskFull;
      taken += n;
      return olk::Result::kOk;
    }
    size_t taken = 0;
  } refusing;
  olk::SpanFile in_file(stream.data(), stream.size());
  olk::StreamDecoder in;
  ASSERT_EQ(in.Init(&in_file, 0, stream.size(), olk::Codec::kStored, stream.size()), olk::Result::kOk);
  olktest::MemFile old_file(old);
  EXPECT_EQ(olk::DecodeWindowedLz(in, old.size(), nw.size(), old_file, refusing), olk::Result::kDiskFull);
}

// Many tiny segments: the threads claim and hand on segments, and reuse
// what keeps them, faster than anywhere else; every segment comes out
// once, in order, each time.
TEST(WindowedLz, ManyTinySegments) {
  const Bytes old = olktest::Random(1024, 19);
  Bytes nw;
  for (uint32_t seed = 1; nw.size() < 600 * 1024; ++seed) {
    const Bytes more = FarApart(old, seed);
    nw.insert(nw.end(), more.begin(), more.end());
  }
  olk::CoreBudget budget(2);
  Bytes stream, out;
  ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw.data(), nw.size(), &budget, &stream, olk::kLzMinLog,
                                    olk::kLzMinLog));
  for (int run = 0; run < 20; ++run) {
    ASSERT_EQ(Decode(stream, old, nw.size(), &out), olk::Result::kOk) << "run " << run;
    ASSERT_TRUE(out == nw) << "run " << run;
  }
}

TEST(WindowedLz, RefusesStreamsThatLie) {
  const size_t seg = size_t{1} << kSeg, win = size_t{1} << kWin;
  const Bytes old = olktest::Random(win + 4096, 11);
  const Bytes nw = FarApart(Bytes(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(seg + 5000)), 5);
  ASSERT_GT(nw.size(), seg);
  Bytes good;
  ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw.data(), nw.size(), nullptr, &good, kSeg, kWin));
  // The shape, then the first segment's head: window start and data
  // length, varints.
  size_t p = 2;
  auto varint = [&good](size_t* at) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = good[(*at)++];
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  };
  varint(&p);
  const size_t length_at = p;
  const uint64_t first_len = varint(&p);
  const size_t data_at = p;
  auto with_head = [&](uint64_t start, uint64_t len) {
    Bytes b(good.begin(), good.begin() + 2);
    olk::PutVarint(&b, start);
    olk::PutVarint(&b, len);
    b.insert(b.end(), good.begin() + static_cast<std::ptrdiff_t>(data_at), good.end());
    return b;
  };
  auto with_shape = [&](unsigned segment_log, unsigned window_log) {
    Bytes b = good;
    b[0] = static_cast<uint8_t>(segment_log);
    b[1] = static_cast<uint8_t>(window_log);
    return b;
  };
  Bytes cut_data = good;
  cut_data.erase(cut_data.begin() + static_cast<std::ptrdiff_t>(data_at + first_len / 2));
  Bytes longer = good;
  longer.push_back(0);
  Bytes flipped = good;
  flipped[data_at + first_len / 2] ^= 0x40;
  struct Case {
    const char* what;
    Bytes stream;
    uint64_t new_size;
    olk::Result want;
  } cases[] = {
      {"window past the old file's end", with_head(old.size() - win + 1, first_len), nw.size(),
       olk::Result::kBadPatch},
      {"window start far out", with_head(UINT64_MAX, first_len), nw.size(), olk::Result::kBadPatch},
      {"data length past the stream", with_head(0, good.size()), nw.size(), olk::Result::kBadPatch},
      {"data length short of the segment's", with_head(0, first_len - 1), nw.size(), olk::Result::kBadPatch},
      {"a byte of data missing", cut_data, nw.size(), olk::Result::kBadPatch},
      {"a byte left over", longer, nw.size(), olk::Result::kBadPatch},
      {"stream cut in a head", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length_at)),
       nw.size(), olk::Result::kBadPatch},
      {"new file declared a byte longer", good, nw.size() + 1, olk::Result::kBadPatch},
      {"new file declared a segment shorter", good, seg, olk::Result::kBadPatch},
      {"segments larger than a reader takes", with_shape(olk::kLzMaxSegmentLog + 1, kWin), nw.size(),
       olk::Result::kBadPatch},
      {"windows larger than a reader takes", with_shape(kSeg, olk::kLzWindowLog + 1), nw.size(),
       olk::Result::kBadPatch},
      {"segments smaller than a reader takes", with_shape(olk::kLzMinLog - 1, kWin), nw.size(),
       olk::Result::kBadPatch},
      {"empty", Bytes(), nw.size(), olk::Result::kBadPatch},
  };
  for (const Case& c : cases) {
    for (Kept kept : {Kept::kAsItIs, Kept::kCoded}) {
      Bytes out;
      EXPECT_EQ(Decode(c.stream, old, c.new_size, &out, kept), c.want) << c.what;
      EXPECT_LE(out.size(), c.new_size) << c.what;
    }
  }
  // Damaged data either fails to decode or gives other bytes (the sink's
  // hash then refuses them); it never runs past the segment.
  Bytes out;
  const olk::Result r = Decode(flipped, old, nw.size(), &out);
  EXPECT_TRUE(r == olk::Result::kBadPatch || out != nw);
  EXPECT_LE(out.size(), nw.size());
  // An old file shorter than the patch knew.
  EXPECT_EQ(Decode(good, Bytes(old.begin(), old.end() - 1), nw.size(), &out), olk::Result::kBadPatch)
      << "a shorter old file moves every window";
  olk::SpanFile in_file(good.data(), good.size());
  olk::StreamDecoder in;
  ASSERT_EQ(in.Init(&in_file, 0, good.size(), olk::Codec::kStored, good.size()), olk::Result::kOk);
  olktest::MemFile short_old(Bytes(old.begin(), old.begin() + 100));
  olktest::VectorSink sink;
  EXPECT_EQ(olk::DecodeWindowedLz(in, old.size(), nw.size(), short_old, sink), olk::Result::kOldFileMismatch);
}

// Segments decoded two at a time: a fault in the second (the other
// core's) is reported as reading in order would, after the first
// segment's bytes; one in the first wins over it.
TEST(WindowedLz, FaultsInEitherOfTwoSegmentsAtATime) {
  const size_t seg = size_t{1} << kSeg, win = size_t{1} << kWin;
  const Bytes old = olktest::Random(3 * win, 13);
  Bytes nw = FarApart(old, 7);
  nw.resize(3 * seg, 0x33);
  Bytes good;
  ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw.data(), nw.size(), nullptr, &good, kSeg, kWin));
  struct Part {
    uint64_t start;
    Bytes data;
  };
  std::vector<Part> parts;
  for (size_t p = 2; p < good.size();) {
    auto varint = [&good, &p] {
      uint64_t v = 0;
      for (int shift = 0;; shift += 7) {
        const uint8_t b = good[p++];
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
      }
    };
    Part part;
    part.start = varint();
    const size_t length = static_cast<size_t>(varint());
    part.data.assign(good.begin() + static_cast<std::ptrdiff_t>(p),
                     good.begin() + static_cast<std::ptrdiff_t>(p + length));
    p += length;
    parts.push_back(part);
  }
  ASSERT_EQ(parts.size(), 3u);
  auto join = [&good](const std::vector<Part>& ps) {
    Bytes b(good.begin(), good.begin() + 2);
    for (const Part& part : ps) {
      olk::PutVarint(&b, part.start);
      olk::PutVarint(&b, part.data.size());
      b.insert(b.end(), part.data.begin(), part.data.end());
    }
    return b;
  };
  auto changed = [&](size_t i, auto change) {
    std::vector<Part> ps = parts;
    change(&ps[i]);
    return join(ps);
  };
  auto cut = [](Part* part) { part->data.pop_back(); };
  const Bytes second_cut = changed(1, cut);
  const Bytes first_cut = changed(0, cut);
  const Bytes second_far = changed(1, [](Part* part) { part->start = UINT64_MAX; });
  // Old files that end inside the first window, or inside the second only.
  ASSERT_GT(parts[1].start, parts[0].start);
  const Bytes ends_in_first(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(parts[0].start + win - 1));
  const Bytes ends_in_second(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(parts[1].start + win - 1));
  struct Case {
    const char* what;
    const Bytes& stream;
    const Bytes& old_file;
    olk::Result want;
    size_t at_most; /* bytes passed on, all of them right */
  } cases[] = {
      {"second segment's data a byte short (its end marker)", second_cut, old, olk::Result::kBadPatch, 2 * seg},
      {"old file ends in the second window", good, ends_in_second, olk::Result::kOldFileMismatch, seg},
      {"second head's window far out, old file ends in the first window", second_far, ends_in_first,
       olk::Result::kOldFileMismatch, 0},
      {"first segment's data a byte short, old file ends in the second window", first_cut, ends_in_second,
       olk::Result::kBadPatch, seg},
  };
  for (const Case& c : cases) {
    for (Kept kept : {Kept::kAsItIs, Kept::kCoded}) {
      Bytes out;
      EXPECT_EQ(Decode(c.stream, c.old_file, nw.size(), &out, kept, old.size()), c.want) << c.what;
      EXPECT_LE(out.size(), c.at_most) << c.what;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), nw.begin())) << c.what;
    }
  }
}

// The builder takes it for a file whose delta saves little, only where
// the format has it, and the patch applies.
TEST(WindowedLz, ChosenForFarApartFilesOnly) {
  const Bytes old = olktest::Random(300000, 21);
  const Bytes far = FarApart(old, 9);
  Bytes near = old;
  near[1000] ^= 1;
  const olktest::Tree from = {{"far.bin", std::string(old.begin(), old.end())},
                              {"near.bin", std::string(old.begin(), old.end())}};
  const olktest::Tree to = {{"far.bin", std::string(far.begin(), far.end())},
                            {"near.bin", std::string(near.begin(), near.end())}};
  for (uint16_t version : {uint16_t{0}, uint16_t{3}}) {
    olk::BuildOptions options;
    options.format_version = version;
    const std::vector<uint8_t> patch = olktest::MakePatch(from, to, nullptr, options);
    olktest::MemFile file(patch);
    olk::PatchInfo info;
    ASSERT_EQ(olk::ReadPatch(file, &info), olk::Result::kOk);
    for (const olk::PatchEntry& e : info.entries) {
      const bool windowed = e.encoding == olk::Encoding::kWindowedLz;
      EXPECT_EQ(windowed, version == 0 && e.path == "far.bin") << e.path << " format " << info.version;
    }
    olktest::TempDir dir;
    olktest::WriteTree(dir.path(), from);
    ASSERT_EQ(olktest::Apply(dir.path(), patch), olk::Result::kOk);
    EXPECT_EQ(olktest::ReadTree(dir.path()), to);
  }
}

// A large program rebuilt releases later keeps its code in order only
// roughly: here the new file takes the old one's parts in reverse. Windows
// placed in proportion then hold none of a segment's sources; placed where
// the delta's copies come from, they hold them, and the stream shrinks. A
// file that kept its order keeps its proportional windows, byte for byte.
TEST(WindowedLz, WindowsFollowTheCopies) {
  const size_t part = size_t{1} << kWin;
  const Bytes old = olktest::Random(8 * part, 31);
  Bytes reversed, in_order;
  for (size_t i = 8; i-- > 0;) {
    const Bytes piece = FarApart(Bytes(old.begin() + static_cast<std::ptrdiff_t>(i * part),
                                       old.begin() + static_cast<std::ptrdiff_t>((i + 1) * part)),
                                 static_cast<uint32_t>(i + 1));
    reversed.insert(reversed.end(), piece.begin(), piece.end());
  }
  in_order = FarApart(old, 7);
  olk::CoreBudget budget(2);
  for (const Bytes* nw : {&reversed, &in_order}) {
    const bool kept_order = nw == &in_order;
    olk::DeltaStreams streams;
    olk::CopyWindows windows;
    windows.stretch_log = kSeg;
    windows.window_log = kWin;
    ASSERT_TRUE(olk::ComputeDelta(old.data(), old.size(), nw->data(), nw->size(), &budget, &streams, nullptr,
                                  nullptr, &windows));
    ASSERT_EQ(windows.start.size(), (nw->size() + (size_t{1} << kSeg) - 1) >> kSeg);
    Bytes placed, proportional, out;
    ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw->data(), nw->size(), &budget, &placed, kSeg, kWin,
                                      nullptr, &windows.start));
    ASSERT_TRUE(olk::EncodeWindowedLz(old.data(), old.size(), nw->data(), nw->size(), &budget, &proportional, kSeg,
                                      kWin));
    ASSERT_EQ(Decode(placed, old, nw->size(), &out), olk::Result::kOk);
    EXPECT_TRUE(out == *nw);
    if (kept_order) {
      EXPECT_TRUE(placed == proportional);
    } else {
      EXPECT_LT(placed.size() * 2, proportional.size()) << placed.size() << " against " << proportional.size();
    }
  }
}

}  // namespace
