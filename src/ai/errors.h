// Failures of the AI service layer. All but Cancelled are sentences for the person; the jobs
// answer each kind with a retry rule of their own.
#pragma once

#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "net/http.h"

namespace vm::ai {

// The relay now uses another model or route: fetch its configuration again and retry.
class RelayModelChanged : public UserError {
 public:
  using UserError::UserError;
};

// The service refused a request that carried page pictures: read them here and ask again.
class PicturesRefused : public UserError {
 public:
  using UserError::UserError;
};

// The service refused the fixed answer shape: ask again with the shape written into the prompt.
class FormatRefused : public UserError {
 public:
  using UserError::UserError;
};

// The service's per-minute limit was hit: long jobs pause and send again.
class Busy : public UserError {
 public:
  using UserError::UserError;
};

// The caller's cancel test answered true during a stream. Not a UserError: nothing to show.
using net::Cancelled;

}  // namespace vm::ai
