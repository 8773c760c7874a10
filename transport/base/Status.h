#pragma once

#include <optional>
#include <string>
#include <utility>

#include "transport/base/ErrorCode.h"

namespace Quorvane::Transport {

// A success, or an error code with a short English detail for logs and the flat interface.
struct [[nodiscard]] Status {
  ErrorCode code = ErrorCode::ok;
  std::string detail;

  Status() = default;
  Status(ErrorCode c, std::string d) : code(c), detail(std::move(d)) {}

  static Status Ok() { return Status(); }
  bool IsOk() const { return code == ErrorCode::ok; }
};

// Either a value or the code and detail of a failed Status.
template <typename T> class [[nodiscard]] Result {
public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status status) : status_(std::move(status)) {
    if (status_.IsOk())
      status_ = Status(ErrorCode::internal, "result without a value");
  }
  Result(ErrorCode code, std::string detail) : Result(Status(code, std::move(detail))) {}

  bool Ok() const { return value_.has_value(); }
  const Status& GetStatus() const { return status_; }
  ErrorCode Code() const { return status_.code; }
  const std::string& Detail() const { return status_.detail; }

  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

private:
  std::optional<T> value_;
  Status status_;
};

} // namespace Quorvane::Transport
