#pragma once
// As CommonInstances.h, for the test programs: GoogleTest's comparisons and printing of JSON
// values, a few seconds of every unit that compares one, instantiated once in their precompiled
// header.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace Quorvane::PchInstances {

inline void Test(const nlohmann::json& json, const std::optional<nlohmann::json>& optionalJson,
                 const std::string& text) {
  using testing::internal::EqHelper;
  (void)testing::PrintToString(json);
  (void)EqHelper::Compare("", "", json, json);
  (void)EqHelper::Compare("", "", json, text);
  (void)EqHelper::Compare("", "", json, 0);
  (void)EqHelper::Compare("", "", json, true);
  (void)EqHelper::Compare("", "", json, 0.0);
  (void)EqHelper::Compare("", "", json, nullptr);
  (void)EqHelper::Compare("", "", optionalJson, optionalJson);
  (void)EqHelper::Compare("", "", optionalJson, json);
  (void)EqHelper::Compare("", "", optionalJson, 0);
  (void)testing::AssertionResult(true);
}

} // namespace Quorvane::PchInstances
