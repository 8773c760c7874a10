#include "app/usb/UsbDevice.h"

#include <gtest/gtest.h>

namespace Quorvane::Usb {
namespace {

TEST(UsbDeviceList, LenientFieldsStrictShape) {
  auto r = DecodeDeviceListText(R"([{"id":"0x01100000","description":"Disk","vendorId":1452,
      "productId":"4660","capturable":true,"reason":"","takeover":true,"extra":[1]},
      {"id":7,"capturable":"yes","hid":1}])");
  ASSERT_TRUE(r.devices) << r.error;
  ASSERT_EQ(r.devices->size(), 2u);
  const UsbDevice& a = (*r.devices)[0];
  EXPECT_EQ(a.vendorId, "1452"); // a number reads as its decimal text
  EXPECT_EQ(a.productId, "4660");
  EXPECT_TRUE(a.capturable);
  EXPECT_TRUE(a.takeover);
  EXPECT_FALSE(a.hid); // missing
  const UsbDevice& b = (*r.devices)[1];
  EXPECT_EQ(b.id, "7");
  EXPECT_FALSE(b.capturable); // a string is not a bool
  EXPECT_FALSE(b.hid);        // nor is a number
  EXPECT_EQ(b.description, "");

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"[]", true},
      {R"([{"id":"a"},"b"])", false}, // one element that is not an object fails the whole list
      {R"({"id":"a"})", false},
      {"", false},
      {"[", false},
      {R"("[]")", false}, // text, not a list
      {"[null]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeDeviceListText(c.text).devices.has_value(), c.ok) << c.text;
  EXPECT_FALSE(DecodeDeviceListText("[1]").error.empty());
}

TEST(UsbDeviceList, DaemonFormsArrayOrString) {
  auto asArray = DecodeDeviceList(nlohmann::json::parse(R"([{"id":"x"}])"));
  auto asString = DecodeDeviceList(nlohmann::json(R"([{"id":"x"}])"));
  ASSERT_TRUE(asArray.devices && asString.devices);
  EXPECT_EQ(*asArray.devices, *asString.devices);
  EXPECT_FALSE(DecodeDeviceList(nlohmann::json(5)).devices);
}

TEST(UsbDeviceId, ParseNumber) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"1452", 1452},
      {"+12", 12},
      {"-3", -3},
      {"0x5ac", 0x5ac},
      {"0X5AC", 0x5ac},
      {"5ac", 0x5ac}, // decimal fails: hexadecimal
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"0xzz", std::nullopt},
      {"zz", std::nullopt},
      {"99999999999999999999", std::nullopt}, // overflow
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseIdNumber(c.text), c.value) << c.text;
}

TEST(UsbDeviceId, PlugEventMatching) {
  UsbPlugEvent e;
  e.locationId = 0x01230000;
  e.vendorId = 0x5ac;
  e.productId = 0x1234;
  struct Case {
    std::vector<UsbDevice> devices;
    const char* match; // id of the expected match, or null
  };
  auto dev = [](std::string id, std::string vendor = "", std::string product = "") {
    UsbDevice d;
    d.id = std::move(id);
    d.vendorId = std::move(vendor);
    d.productId = std::move(product);
    return d;
  };
  Case cases[] = {
      {{dev("other"), dev("19070976")}, "19070976"}, // decimal
      {{dev("1230000")}, "1230000"},                 // bare hexadecimal
      {{dev("01230000")}, "01230000"},               // %08x
      {{dev("0x01230000")}, "0x01230000"},           // the server's own form
      {{dev("0x1230000")}, "0x1230000"},             // "0x" unpadded
      {{dev("0X1230000")}, "0X1230000"},             // ids are lower-cased first
      {{dev("a", "1452", "4660")}, "a"},             // by vendor and product
      {{dev("a", "1452", "4660"), dev("b", "0x5ac", "0x1234")}, nullptr}, // two alike
      {{dev("a", "", "4660")}, nullptr},
  };
  for (const auto& c : cases) {
    const UsbDevice* m = MatchPlugEvent(c.devices, e);
    if (c.match) {
      ASSERT_NE(m, nullptr) << c.match;
      EXPECT_EQ(m->id, c.match);
    } else {
      EXPECT_EQ(m, nullptr) << (m ? m->id : "");
    }
  }
}

} // namespace
} // namespace Quorvane::Usb
