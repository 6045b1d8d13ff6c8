// Every page-facing feature of the Bridge, in one list. The frame only declares the list: the
// program defines it (src/app/features.cpp), above the feature folders it composes, so nothing in
// the frame includes a feature.
#pragma once

#include <memory>
#include <vector>

#include "frame/bridge.h"

namespace vm {

std::vector<std::unique_ptr<Feature>> make_features(Bridge& bridge);

}  // namespace vm
