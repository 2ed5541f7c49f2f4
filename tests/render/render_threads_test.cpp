// Rendering on several threads: the bundled scenes give the same bytes on any number of threads,
// with the single stream and with a seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

// The bundled scenes, shrunk, on one thread and on several; five passes save after 1, 2, 4 and
// 5, so the saves collected from the snapshot while later passes run are all compared too.
TEST(RenderThreads, BundledScenesGiveTheSameBytesOnAnyNumberOfThreads) {
  const std::vector<std::vector<std::string>> threadCounts = {
      {"--threads", "2"}, {"--threads", "3"}, {"--threads", "7"}, {}};  // {}: every hardware thread
  // Each pass in several batches of whole rows, or (the wide one) of pieces of rows; more
  // batches in all than the ring holds.
  const struct {
    const char* scene;
    int width;
    int height;
  } sizes[] = {{"cornell.txt", 37, 23}, {"sky.txt", 37, 23}, {"example.txt", 37, 23},
               {"cornell.txt", 301, 2}};
  for (const auto& [scene, width, height] : sizes) {
    const std::string model = TestResizedScene(scene, 5, width, height);
    for (const bool isHdri : {false, true}) {
      const std::vector<std::vector<std::string>> drawings = {
          {}, {"--seed", "20261222"}, {"--seed", "20261222", "--sampler", "sobol"}};
      for (const std::vector<std::string>& drawing : drawings) {
        SCOPED_TRACE(std::string(scene) + " " + std::to_string(width) + "x" + std::to_string(height) +
                     (isHdri ? " RGBE " : " PPM ") + ::testing::PrintToString(drawing));
        std::vector<std::string> mode = drawing;
        if (isHdri) mode.push_back("-hdri");
        std::vector<std::string> single = {"--threads", "1"};
        single.insert(single.end(), mode.begin(), mode.end());
        const std::string reference = TestRenderBytes(model, single);
        ASSERT_FALSE(reference.empty());
        for (const std::vector<std::string>& threads : threadCounts) {
          // Without --threads and a seed this is the plain command line, -hdri first if at all.
          std::vector<std::string> options = threads;
          options.insert(options.end(), mode.begin(), mode.end());
          SCOPED_TRACE(::testing::PrintToString(options));
          EXPECT_TRUE(TestRenderBytes(model, options) == reference);
        }
      }
    }
  }
}

// Denoised saves too are the same bytes on any number of threads, in both modes and both forms;
// and they are denoised: not the raw mean's bytes.
TEST(RenderThreads, DenoisedSavesGiveTheSameBytesOnAnyNumberOfThreads) {
  const std::string model = TestResizedScene("cornell.txt", 5, 37, 23);
  for (const bool isHdri : {false, true}) {
    for (const bool isSeeded : {false, true}) {
      SCOPED_TRACE(std::string(isHdri ? "RGBE" : "PPM") + (isSeeded ? " seeded" : " single stream"));
      std::vector<std::string> mode = {"--denoise"};
      if (isSeeded) mode.insert(mode.end(), {"--seed", "7"});
      if (isHdri) mode.push_back("-hdri");
      std::vector<std::string> single = {"--threads", "1"};
      single.insert(single.end(), mode.begin(), mode.end());
      const std::string reference = TestRenderBytes(model, single);
      ASSERT_FALSE(reference.empty());
      std::vector<std::string> raw(single.begin(), single.end());
      raw.erase(std::find(raw.begin(), raw.end(), "--denoise"));
      EXPECT_FALSE(TestRenderBytes(model, raw) == reference);
      for (const char* threads : {"2", "3", "7"}) {
        std::vector<std::string> options = {"--threads", threads};
        options.insert(options.end(), mode.begin(), mode.end());
        SCOPED_TRACE(::testing::PrintToString(options));
        EXPECT_TRUE(TestRenderBytes(model, options) == reference);
      }
    }
  }
}

// A seed draws other noise than the single stream, and another seed other noise again.
TEST(RenderThreads, SeedsChangeTheNoise) {
  const std::string model = TestResizedScene("cornell.txt", 2, 24, 18);
  const std::string single = TestRenderBytes(model, {"--threads", "2"});
  const std::string seeded = TestRenderBytes(model, {"--seed", "1"});
  const std::string reseeded = TestRenderBytes(model, {"--seed", "2"});
  EXPECT_FALSE(single == seeded);
  EXPECT_FALSE(seeded == reseeded);
  EXPECT_TRUE(TestRenderBytes(model, {"--seed", "0x1", "--threads", "5"}) == seeded);
  // The samplers estimate the same image with other noise; random is the seeded default.
  const std::string sobol = TestRenderBytes(model, {"--seed", "1", "--sampler", "sobol"});
  EXPECT_FALSE(sobol == seeded);
  EXPECT_FALSE(sobol == TestRenderBytes(model, {"--seed", "2", "--sampler", "sobol"}));
  EXPECT_TRUE(TestRenderBytes(model, {"--seed", "1", "--sampler", "random"}) == seeded);
}
