#pragma once
// A value or the text of the error that prevented it (Result), and success or such an
// error for an operation without a value (Status). Errors are values in both programs:
// every caller decides on the spot whether to log, skip or answer with them.
#include <optional>
#include <string>
#include <utility>

namespace quorvane {

struct Error {
  std::string text;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error.text)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

class Status {
 public:
  Status() = default;  // success
  Status(Error error) : error_(std::move(error.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace quorvane
