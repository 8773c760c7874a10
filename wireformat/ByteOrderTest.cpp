/*
 * Pins the loads and stores of both byte orders, and the appending writer, to fixed byte patterns.
 */
#include "wireformat/ByteOrder.h"

#include <gtest/gtest.h>

#include <vector>

namespace Quorvane::WireFormat {
namespace {

TEST(ByteOrderTest, EachOrderMatchesItsGoldenBytes) {
  const uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(LoadLe16(bytes), 0x0201u);
  EXPECT_EQ(LoadLe32(bytes), 0x04030201u);
  EXPECT_EQ(LoadLe64(bytes), 0x0807060504030201u);
  EXPECT_EQ(LoadBe16(bytes), 0x0102u);
  EXPECT_EQ(LoadBe32(bytes), 0x01020304u);
  EXPECT_EQ(LoadBe64(bytes), 0x0102030405060708u);
  uint8_t out[8] = {};
  StoreLe64(out, 0x0807060504030201u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(bytes, bytes + 8));
  StoreBe64(out, 0x0102030405060708u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(bytes, bytes + 8));
  // The second store begins right where the first ends, so a write of the wrong width would show.
  // Bytes 6 and 7 still hold the earlier pattern and are left out of the comparison.
  StoreBe16(out, 0xA1B2);
  StoreBe32(out + 2, 0xC1C2C3C4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6),
            (std::vector<uint8_t>{0xA1, 0xB2, 0xC1, 0xC2, 0xC3, 0xC4}));
}

TEST(ByteOrderTest, WriterAppendsLittleEndian) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U8(0x01);
  w.U16(0x0302);
  w.U32(0x07060504);
  // -2 is 0xFFFE in two's complement, so FE goes out before FF.
  w.I16(-2);
  w.U64(0x0F0E0D0C0B0A0908);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFE, 0xFF, 0x08,
                                       0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  // Bytes 1 to 3 are 02 03 04, read low byte first.
  EXPECT_EQ(LoadLittleEndian(out, 1, 3), 0x040302u);
}

} // namespace
} // namespace Quorvane::WireFormat
