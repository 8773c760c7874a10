// The run report: the figures and outcome as the lab tests read them, and a report written whole
// or not at all.

#include "app/windows/RunReport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Quorvane::Entry {
namespace {

TEST(RunReport, FiguresAndPathKind) {
  EXPECT_EQ(PathKindFrom("Broker/direct"), "direct");
  EXPECT_EQ(PathKindFrom("Broker/"), "");
  // A label without the "Broker/" prefix, here a lone dash, has no path kind.
  EXPECT_EQ(PathKindFrom("\u2014"), "");
  RunOutcome outcome;
  outcome.outcome = "connected";
  outcome.connectMs = 420;
  outcome.transport = "Broker/relay";
  RunFigures figures;
  Stream::PresentStats pictures;
  // The fates add up to the received count: 8 presented, 2 superseded, 3 not drawn, 3 discarded
  // and 1 waiting make 17. Decode failures are set apart from these.
  pictures.receivedFrames = 17;
  pictures.presentedFrames = 8;
  pictures.supersededFrames = 2;
  pictures.skippedNoDrawable = 3;
  pictures.discardedFrames = 3;
  pictures.waitingFrames = 1;
  figures.SetPictures(pictures);
  figures.decodeFailures = 3;
  // 1.25 is exact in binary, so the cut to milliseconds gives 1250 with no rounding doubt.
  figures.firstFrameSeconds = 1.25;
  auto report = MakeRunReport(outcome, figures);
  EXPECT_EQ(report["pathKind"], "relay");
  EXPECT_EQ(report["connectMs"], 420);
  EXPECT_EQ(report["firstFrameMs"], 1250);
  EXPECT_EQ(report["framesPresented"], 8);
  EXPECT_EQ(report["framesSuperseded"], 2);
  EXPECT_EQ(report["framesDecoded"], 17);
  // Where every decoded picture went, each figure of its own.
  EXPECT_EQ(report["framesNotDrawn"], 3);
  EXPECT_EQ(report["framesDiscarded"], 3);
  EXPECT_EQ(report["framesWaiting"], 1);
  EXPECT_EQ(report["decodeFailures"], 3);
  // A run that never showed a picture reports null, which a reader can tell from a picture at 0
  // ms.
  EXPECT_TRUE(MakeRunReport(RunOutcome{}, RunFigures{})["firstFrameMs"].is_null());

  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvane-report-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "run.json").string();
  ASSERT_TRUE(WriteRunReport(path, report));
  std::ifstream in(path);
  EXPECT_EQ(nlohmann::json::parse(in), report);
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
  // Opening a file does not create its parent directory, so the temporary file cannot be opened
  // and the write reports false.
  EXPECT_FALSE(WriteRunReport((dir / "missing" / "run.json").string(), report));
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace Quorvane::Entry
