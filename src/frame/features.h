// Every page-facing feature of the Bridge, in one list.
#pragma once

#include <memory>
#include <vector>

#include "frame/bridge.h"

namespace vm {

std::vector<std::unique_ptr<Feature>> make_features(Bridge& bridge);

}  // namespace vm
