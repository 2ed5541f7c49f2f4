/*
 * Pins the SHA-256 helper to fixed digests, for short inputs first.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

TEST(TestSupport, Sha256MatchesPublishedDigests) {
  EXPECT_EQ(TestSha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(TestSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A thousand bytes span several 64-byte blocks, so state must carry between them.
  EXPECT_EQ(TestSha256(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}
