// libFuzzer entry: `make fuzz` builds it with AddressSanitizer and runs it for a bounded time.
#include "exercise.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::exercise(data, size);
  return 0;
}
