// The failure kinds whose message is already a sentence for the person, and the system
// failures that the page-call wrapper turns into fixed sentences (see page_call.h).
#pragma once

#include <stdexcept>
#include <string>

namespace vm {

// Refused for a reason the person can act on; the message is the sentence to show.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program's own checks ("No document is open."); a non-empty message is shown as it is.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that should be there is not.
class FileMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system refused to let us read or write a file.
class AccessDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A page call's arguments did not fit the operation (count or kind). Details for the log only.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vm
