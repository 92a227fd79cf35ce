// The 1Panel catalogue readers under a fuzzing engine (onepanel_fuzz.h).
#include "onepanel_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorna::fuzz::onePanelOneInput(data, size);
  return 0;
}
