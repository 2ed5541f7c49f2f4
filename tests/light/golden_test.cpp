// End-to-end renders of the bundled scenes through the built program: the same bytes on every
// run, and exactly the recorded bytes for this build's random pairing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/about.h"
#include "support/test_support.h"

namespace {

// Renders the shrunk scene in a scratch directory and returns the bytes of the image file.
std::string render(const std::string& sceneName, int iterations, int width, int height,
                   bool isHdri) {
  return TestRenderBytes(TestResizedScene(sceneName, iterations, width, height),
                         isHdri ? std::vector<std::string>{"-hdri"} : std::vector<std::string>{});
}

struct GoldenCase {
  const char* scene;
  int iterations;  // 3 ends on a save that is not a power of two, with the divider 1/3
  int width;
  int height;
  bool isHdri;
  const char* firstHighSha256;  // the 64-bit Linux pairing
  const char* firstLowSha256;   // the 32-bit Windows pairing
};

// SHA-256 of the written files. A change here is a change of every picture the program makes:
// record new values only for a deliberate change of the arithmetic, for both pairings.
const GoldenCase GOLDEN[] = {
    {"cornell.txt", 3, 160, 120, false,
     "29ce747dc3b361afeb7d7ca792f85f4f8a824103ec957130163e7d3ab2518014",
     "28ad1fc88977b4d6e74cd1104e6c34dce8d34c1f783f8a8497f5891f13223d96"},
    {"cornell.txt", 3, 160, 120, true,
     "d22ae0b842c6ff821fe0da9c4647aae0b6621f011d83ee68a615808726c4bd5a",
     "6e60f7403695dfbd0657b1a7a95f0fc12f7a2b40e77d99a64513e50f1704ddf0"},
    {"sky.txt", 4, 120, 80, false,
     "b95412618edddcdd88df85dd7e2c12472a483609fee7273653ca518d629a7f1d",
     "b761091cb8d362e740d2f445139dd1cfa9e09a3efb4fb48e768fd216b7971217"},
    {"sky.txt", 4, 120, 80, true,
     "c8d5f2152257eced9204812632265bb953176d3c1de69d05373c5e143c7ab7c0",
     "ef1e71015a26bccb13a465639301d17e409e682c9132ed0baa21d7740ad0dcbf"},
};

}  // namespace

TEST(GoldenRender, TwoRunsWriteIdenticalBytes) {
  for (const bool isHdri : {false, true}) {
    SCOPED_TRACE(isHdri ? "RGBE" : "PPM");
    const std::string first = render("cornell.txt", 2, 64, 48, isHdri);
    const std::string second = render("cornell.txt", 2, 64, 48, isHdri);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == second);
  }
}

TEST(GoldenRender, BundledScenesMatchTheRecordedBytesOfThisPairing) {
  for (const GoldenCase& c : GOLDEN) {
    SCOPED_TRACE(std::string(c.scene) + (c.isHdri ? " RGBE" : " PPM"));
    // The pairings draw different noise, so their pictures must differ.
    EXPECT_STRNE(c.firstHighSha256, c.firstLowSha256);
#if PENUMBRAX_PAIRING_FIRST_LOW
    const std::string expected = c.firstLowSha256;
#else
    const std::string expected = c.firstHighSha256;
#endif
    EXPECT_EQ(TestSha256(render(c.scene, c.iterations, c.width, c.height, c.isHdri)), expected);
  }
}

// Width and height differ, so a resolution line with the two swapped, or a header line out of
// place, fails; the pixel records follow the header directly, four bytes each.
TEST(GoldenRender, RgbeFileDeclaresHeightThenWidth) {
  const std::string bytes = render("sky.txt", 1, 7, 3, true);
  const std::string header = std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=") +
                             PENUMBRAX_URI + "\n\n-Y 3 +X 7\n";
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  EXPECT_EQ(bytes.size(), header.size() + 4 * 7 * 3);
}
