// Base64 both ways; the decoder refuses what the alphabet and padding do not allow.

#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    bytes += std::string("\0\xff\x80", 3);
    Expected<std::string> back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(Base64Test, RefusesWhatIsNoBase64) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9", "illegal base64 data at input byte 3"},        // no padding
      {"Zm8", "illegal base64 data at input byte 3"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},     // a line break
      {"Zm 9v", "illegal base64 data at input byte 2"},      // a blank
      {"Zm9*", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},   // padding inside
      {"Z===", "illegal base64 data at input byte 1"},
      {"====", "illegal base64 data at input byte 0"},
      {"Zm-_", "illegal base64 data at input byte 2"},       // the URL alphabet
  };
  for (const Case& c : cases) {
    Expected<std::string> decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace support
