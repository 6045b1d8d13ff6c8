// SPDX-License-Identifier: AGPL-3.0-or-later
#include "frame/opener.h"

#include <utility>

namespace vm {

namespace {
// Created on first call and null until use_opener fills it.
std::shared_ptr<const Opener>& installed() {
  static std::shared_ptr<const Opener> one;
  return one;
}
}  // namespace

void use_opener(std::shared_ptr<const Opener> opener) { installed() = std::move(opener); }

// Gives no share in ownership, so use_opener must not replace the opener while a caller still uses
// this pointer.
const Opener* opener() { return installed().get(); }

}  // namespace vm
