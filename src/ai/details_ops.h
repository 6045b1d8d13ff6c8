// The page calls of My details: reading, saving and deleting the saved details.
#pragma once

#include "frame/bridge.h"

namespace vm::ai {

class MyDetailsOps : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations& ops) override;

  json details_get();
  json details_set(json details, json custom);
  json details_clear();
};

}  // namespace vm::ai
