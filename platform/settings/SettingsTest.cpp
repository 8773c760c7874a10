#include "platform/settings/Settings.h"
#include "platform/core/testing/ManualSerialQueue.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

using namespace Quorvane::Platform;

namespace {
std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-settings-XXXXXX").string();
  return mkdtemp(tmpl.data());
}
} // namespace

TEST(JsonFileSettings, PersistsAcrossInstancesAndTypesAreChecked) {
  auto dir = TempDir();
  auto file = dir / "quorvane" / "settings.json";
  {
    JsonFileSettings settings(file);
    EXPECT_FALSE(settings.GetString("quorvane.logIngestUrl"));
    EXPECT_TRUE(settings.Set("quorvane.logIngestUrl", "https://127.0.0.1:1/api/v1/logs"));
    EXPECT_TRUE(settings.Set("quorvane.remoteLogVerbose", true));
    EXPECT_TRUE(settings.Set("gone", 1));
    EXPECT_TRUE(settings.Remove("gone"));
  }
  JsonFileSettings again(file);
  EXPECT_EQ(again.GetString("quorvane.logIngestUrl"), "https://127.0.0.1:1/api/v1/logs");
  EXPECT_EQ(again.GetBool("quorvane.remoteLogVerbose"), true);
  EXPECT_FALSE(again.GetString("quorvane.remoteLogVerbose")); // a Boolean is not a text
  EXPECT_FALSE(again.Get("gone"));
  // Only the file itself is left behind: no temporary files from the atomic replace.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
    (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

TEST(JsonFileSettings, CorruptOrForeignFilesReadAsEmpty) {
  auto dir = TempDir();
  // A value nested past any real setting would exhaust the stack once a read copies it out.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  for (const std::string& text : {std::string("{not json"), std::string("[1,2]"),
                                  std::string("\"text\""), std::string(), deep}) {
    std::ofstream(dir / "s.json") << text;
    JsonFileSettings settings(dir / "s.json");
    EXPECT_FALSE(settings.Get("a")) << text.substr(0, 20);
    EXPECT_TRUE(settings.Set("a", "b"));
    EXPECT_TRUE(settings.Flush()); // written on the writes queue
    EXPECT_EQ(JsonFileSettings(dir / "s.json").GetString("a"), "b");
  }
  std::filesystem::remove_all(dir);
}

// A file the settings cannot use is moved aside before anything is written, with what it held,
// and the reason is one line; the settings start empty and the next change writes a new file.
// None of these blocks (a FIFO) or reads without end (a link to a device).
TEST(JsonFileSettings, AnUnusableFileIsKeptAsideNeverOverwritten) {
  auto dir = TempDir();
  const auto file = dir / "settings.json";
  const std::string bigUrl =
      "{\"UpdateEndpoint\":\"https://127.0.0.1/" + std::string(300 * 1024, 'a') + "\"}";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"not JSON", [&] { std::ofstream(file) << "{\"a\": 1,"; }, "not a JSON object"},
      {"an array", [&] { std::ofstream(file) << "[1]"; }, "not a JSON object"},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"a 300 KB URL", [&] { std::ofstream(file) << bigUrl; }, "larger than 262144 bytes"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.make();
    const auto type = std::filesystem::symlink_status(file).type();
    std::string before;
    if (type == std::filesystem::file_type::regular)
      before = std::string(std::istreambuf_iterator<char>(std::ifstream(file).rdbuf()), {});
    {
      JsonFileSettings settings(file);
      ASSERT_TRUE(settings.LoadProblem()) << c.name;
      const auto& problem = *settings.LoadProblem();
      EXPECT_EQ(problem.find('\n'), std::string::npos) << c.name;
      EXPECT_NE(problem.find(file.string() + ": " + c.reason), std::string::npos)
          << c.name << ": " << problem;
      EXPECT_NE(problem.find("kept aside as " + file.string() + ".unusable-"), std::string::npos)
          << c.name << ": " << problem;
      EXPECT_FALSE(settings.Get("UpdateEndpoint")) << c.name;
      EXPECT_TRUE(settings.Set("a", "b")) << c.name;
      EXPECT_TRUE(settings.Flush()) << c.name;
    }
    EXPECT_EQ(JsonFileSettings(file).GetString("a"), "b") << c.name;
    // The old file is beside the new one, as it was.
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("settings.json.unusable-", 0) == 0)
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), type) << c.name;
    if (type == std::filesystem::file_type::regular) {
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(aside[0]).rdbuf()), {}),
                before)
          << c.name;
    }
  }
  // A file that holds nothing (empty) is simply empty settings.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(file) << "";
  EXPECT_FALSE(JsonFileSettings(file).LoadProblem());
  std::filesystem::remove_all(dir);
}

// The file is written on the writes queue, never by the caller of Set: a burst of changes goes
// in one write, Flush waits for it, and a write that fails shows in the next change's answer.
TEST(JsonFileSettings, ChangesAreWrittenOnTheWritesQueue) {
  auto dir = TempDir();
  auto file = dir / "settings.json";
  auto writes = std::make_shared<ManualSerialQueue>();
  {
    JsonFileSettings settings(file, writes);
    EXPECT_TRUE(settings.Set("a", 1));
    EXPECT_TRUE(settings.Set("b", 2));
    EXPECT_TRUE(settings.Remove("a"));
    EXPECT_EQ(settings.Get("b"), 2) << "in force at once";
    EXPECT_FALSE(std::filesystem::exists(file)) << "the caller of Set wrote the file";
    EXPECT_EQ(writes->PendingCount(), 1u);
    EXPECT_EQ(writes->RunPending(), 1u);
    EXPECT_TRUE(settings.Flush());
    JsonFileSettings read(file);
    EXPECT_FALSE(read.Get("a"));
    EXPECT_EQ(read.Get("b"), 2);
    EXPECT_TRUE(settings.Set("c", 3));
    writes->RunPending(); // the destructor's flush finds it written
  }
  EXPECT_EQ(JsonFileSettings(file).Get("c"), 3);

  // The file's folder is a file: the write fails, and the change after it says so. (A directory
  // in the file's own place is moved aside like any file that cannot be read.)
  std::ofstream(dir / "blocked") << "x";
  JsonFileSettings blocked(dir / "blocked" / "settings.json", writes);
  EXPECT_FALSE(blocked.LoadProblem()) << "nothing there to read or keep";
  EXPECT_TRUE(blocked.Set("a", 1));
  writes->RunPending();
  EXPECT_FALSE(blocked.Set("a", 2));
  writes->RunPending();
  EXPECT_FALSE(blocked.Flush());
  EXPECT_EQ(blocked.Get("a"), 2);
  std::filesystem::remove_all(dir);
}

TEST(JsonFileSettings, DefaultFileFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(JsonFileSettings::DefaultFile(), "/x/config/quorvane/settings.json");
  setenv("HOME", getenv("HOME") ? getenv("HOME") : "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "relative", 1); // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(JsonFileSettings::DefaultFile(),
            std::filesystem::path(getenv("HOME")) / ".config/quorvane/settings.json");
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST(MemorySettings, HoldsValuesInMemory) {
  MemorySettings settings;
  settings.Set("UpdateEndpoint", "https://127.0.0.1:9");
  settings.Set("n", 2.5);
  EXPECT_EQ(settings.GetString("UpdateEndpoint"), "https://127.0.0.1:9");
  EXPECT_EQ(settings.GetNumber("n"), 2.5);
  settings.Remove("n");
  EXPECT_FALSE(settings.GetNumber("n"));
}
