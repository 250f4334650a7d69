// Unwrapping a result in a test: a failed result ends the test with its error message instead of
// reading a value that is not there (undefined behaviour, often a segmentation fault that hides
// which test broke and why).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/error.h"

namespace testing_support {

// GoogleTest reports the exception as a failure of the running test, with this text.
template <typename T>
T Must(base::Result<T> result, const std::string& what = "result") {
  if (!result) throw std::runtime_error(what + " failed: " + result.error().Message());
  return std::move(*result);
}

template <typename T>
T Must(std::optional<T> value, const std::string& what = "value") {
  if (!value) throw std::runtime_error(what + " is missing");
  return std::move(*value);
}

}  // namespace testing_support
