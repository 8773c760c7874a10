/*
 * Checks the file list conversions as plain string functions, then the in-memory pasteboard
 * through its own writes and its External calls, without a display or main loop.
 */
#include "platform/clipboard/Pasteboard.h"
#include "platform/clipboard/testing/FakePasteboard.h"

#include <gtest/gtest.h>

namespace Quorvane::Platform {
namespace {

TEST(UriList, PathsRoundTripThroughBothForms) {
  // The space, the non-ASCII letter and the '#' need escaping: an unescaped "c#1" would end at the
  // '#', where a URI's fragment begins.
  std::vector<std::string> paths = {"/tmp/a b.txt", "/tmp/ü/c#1", "/x"};
  EXPECT_EQ(UriListFromPaths(paths),
            "file:///tmp/a%20b.txt\r\nfile:///tmp/%C3%BC/c%231\r\nfile:///x\r\n");
  EXPECT_EQ(GnomeCopiedFilesFromPaths({"/x", "/y"}), "copy\nfile:///x\nfile:///y");
  EXPECT_EQ(PathsFromUriList(UriListFromPaths(paths)), paths);
}

TEST(UriList, ReadsFileUrisOnly) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"", {}},
      {"# comment\r\nfile:///a\r\n", {"/a"}},
      {"https://example.org/x\nfile:///b\n", {"/b"}},
      {"file:///c", {"/c"}},                    // last line without a terminator
      {"file:///d\r\n\r\nnot a uri\n", {"/d"}}, // blank and malformed lines
      {"file://otherhost/e\n", {}},             // not a local file
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathsFromUriList(c.list), c.paths) << c.list;
}

// An offer hides the files copied before it, and our own offer reads as none. With two files
// offered, index 1 is the last that pastes and 2 gives nothing. After the zero offer the file read
// gives an empty list, not none, because no offer is left.
TEST(FakePasteboard, OwnOfferReadsAsNoneAndOfferOfZeroClears) {
  FakePasteboard board;
  board.ExternalSetFiles({"/a", "/b"});
  int64_t before = board.ChangeCount();
  ASSERT_EQ(board.ReadFilePaths(), (std::vector<std::string>{"/a", "/b"}));
  board.OfferFiles(2,
                   [](size_t i) { return std::optional<std::string>("/got" + std::to_string(i)); });
  EXPECT_GT(board.ChangeCount(), before);
  EXPECT_EQ(board.ReadFilePaths(), std::nullopt);
  EXPECT_EQ(board.ExternalPaste(1), "/got1");
  EXPECT_EQ(board.ExternalPaste(2), std::nullopt);
  board.OfferFiles(0, nullptr);
  EXPECT_FALSE(board.OwnOffer());
  EXPECT_EQ(board.ReadFilePaths(), std::vector<std::string>{});
  EXPECT_EQ(board.ReadText(), std::nullopt);
}

} // namespace
} // namespace Quorvane::Platform
