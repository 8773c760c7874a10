/*
 * Reads one flat JSON object by giving nlohmann's event parser a handler that returns false, and
 * so stops the parse, at whatever is not allowed. Members gather in the handler and move to the
 * caller's map only after the whole text has parsed, so a refusal leaves that map unchanged.
 */
#include "transport/base/FlatJsonObject.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace Quorvane::Transport {
namespace {

// Takes the members of the one object and refuses, at the first event, whatever else comes.
class FlatMembers final : public nlohmann::json_sax<nlohmann::json> {
public:
  std::map<std::string, std::string> members;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  // The exchange yields the old flag: the first object passes, a nested one finds it set and is
  // refused.
  bool start_object(std::size_t) override { return !std::exchange(opened_, true); }
  bool end_object() override { return true; }
  bool key(string_t& key) override {
    key_ = std::move(key);
    return key_.find('\0') == std::string::npos && !members.count(key_);
  }
  bool string(string_t& value) override {
    // A string before any object is a bare top-level value, such as "a".
    if (!opened_ || value.find('\0') != std::string::npos)
      return false;
    return members.emplace(std::move(key_), std::move(value)).second;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

private:
  bool opened_ = false;
  std::string key_;
};

} // namespace

bool ReadFlatJsonObject(std::string_view text, std::map<std::string, std::string>& out) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return false;
  FlatMembers members;
  // By default the parser also fails on text after the object.
  if (!nlohmann::json::sax_parse(text, &members))
    return false;
  out = std::move(members.members);
  return true;
}

} // namespace Quorvane::Transport
