// Each stream's codec chosen alone or with others at once: the same choice
// and the same bytes for every stream, however many cores share the work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec.h"
#include "codec_encode.h"
#include "engine_test_support.h"
#include "parallel.h"

namespace {

using olktest::Bytes;

Bytes Text(size_t n, uint32_t seed) {
  std::string s;
  for (uint32_t i = 0; s.size() < n; ++i) s += "record " + std::to_string((i * 7919u + seed) % 10007u) + " of a pack\n";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes Decode(const Bytes& enc, olk::Codec codec, size_t decoded_size) {
  olktest::MemFile file(enc);
  olk::StreamDecoder dec;
  Bytes out(decoded_size);
  EXPECT_EQ(dec.Init(&file, 0, enc.size(), codec, decoded_size), olk::Result::kOk);
  EXPECT_EQ(dec.Read(out.data(), out.size()), olk::Result::kOk);
  EXPECT_EQ(dec.Finish(), olk::Result::kOk);
  return out;
}

TEST(EncodeBestOfEach, EachStreamAsIfEncodedAlone) {
  // Sizes on both sides of a MiB (where the candidates and the choice
  // change), bytes that no codec shrinks, and nothing at all; in an order
  // that is not their size's, so that a mix-up between them shows.
  const std::vector<Bytes> inputs = {Text(100000, 1), olktest::Random(70000, 2), Bytes(), Text((1 << 20) + 4096, 3),
                                     Text(3000, 4)};
  std::vector<olk::EncodeInput> in;
  for (const Bytes& b : inputs) in.push_back(olk::EncodeInput{b.data(), b.size()});
  for (int spare : {0, 1, 3}) {
    SCOPED_TRACE("spare cores " + std::to_string(spare));
    olk::CoreBudget budget(spare);
    std::vector<olk::Encoded> outs;
    ASSERT_TRUE(olk::EncodeBestOfEach(in, olk::Effort::kBest, &budget, &outs));
    ASSERT_EQ(outs.size(), inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
      SCOPED_TRACE("input " + std::to_string(k));
      olk::Codec alone_codec;
      Bytes alone;
      ASSERT_TRUE(olk::EncodeBest(inputs[k].data(), inputs[k].size(), olk::Effort::kBest, nullptr, &alone_codec, &alone));
      EXPECT_EQ(outs[k].codec, alone_codec);
      EXPECT_TRUE(outs[k].bytes == alone);
      EXPECT_TRUE(Decode(outs[k].bytes, outs[k].codec, inputs[k].size()) == inputs[k]);
    }
  }
}

}  // namespace
