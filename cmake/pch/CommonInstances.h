#pragma once
// Template instances that most units of the tree use, instantiated once in the precompiled
// headers (clang's -fpch-instantiate-templates) instead of again in every unit that uses them;
// with QV_PCH_CODEGEN their code is also emitted once, into the header's own object. Nothing
// calls this function: its body only names the instances. Picked from -ftime-trace of the
// sanitized tree: each took a second or more of a unit's time (parsing JSON most of all) in
// many units. Only clang reads it (cmake/QvTargets.cmake): GCC would instantiate it in every
// unit instead.

#include "../../base/WipingAllocator.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::PchInstances {

inline void Common(std::string& text, const std::string& constText, std::string_view view,
                   const char* chars, std::vector<uint8_t>& bytes, std::span<const uint8_t> span) {
  nlohmann::json json = nlohmann::json::parse(text);
  json = nlohmann::json::parse(constText);
  json = nlohmann::json::parse(std::string(text));
  json = nlohmann::json::parse(view);
  json = nlohmann::json::parse(chars);
  json = nlohmann::json::parse(text.c_str());
  json = nlohmann::json::parse(text, nullptr, false);
  json = nlohmann::json::object();
  json = nlohmann::json::array();
  text = json.dump();
  text = json.dump(2);
  text = json.value("", text);
  text = json.at("").get<std::string>();
  json[""] = json;
  json[text] = text;
  (void)(json == chars);
  (void)(json == text);
  (void)(json == 0);
  (void)(json == json);
  (void)json.contains("");
  // A JSON value built from a list takes each member through a reference to it, one type per
  // length of a quoted name.
  json = {"",
          "1",
          "12",
          "123",
          "1234",
          "12345",
          "123456",
          "1234567",
          "12345678",
          "123456789",
          "1234567890",
          "12345678901",
          "123456789012",
          "1234567890123",
          "12345678901234",
          "123456789012345",
          "1234567890123456"};
  json = {{"", text}, {"", 0},    {"", 0L},      {"", 0LL},  {"", 0U},   {"", 0UL},
          {"", 0.0},  {"", true}, {"", nullptr}, {"", json}, {"", view}, {"", chars}};
  std::optional<nlohmann::json> optionalJson = json;
  std::optional<std::string> optionalText = text;
  (void)optionalText.value_or(text);

  auto mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::mutex> mutexCopy = mutex;
  auto flag = std::make_shared<std::atomic<bool>>(false);

  bytes.push_back(0);
  bytes.insert(bytes.end(), span.begin(), span.end());
  bytes.insert(bytes.end(), bytes.begin(), bytes.end());
  std::vector<uint8_t> bytesCopy(bytes);
  std::vector<std::string> texts{text};
  std::vector<std::string> textsCopy(texts);
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> secret(chars);
  secret = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>(view);
  text = text + text;
  text = text + chars;
  text = chars + text;

  std::function<void()> task = [] {};
  task = [] {};
  std::deque<std::function<void()>> tasks;
  tasks.push_back(task);
  std::vector<std::function<void()>> taskList;
  taskList.push_back(task);
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  timers.emplace(std::chrono::steady_clock::time_point(), task);
}

} // namespace Quorvane::PchInstances
