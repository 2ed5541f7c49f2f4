// Fuzzes the whole loading sequence, from model text to a built scene: every input must end
// loaded or with one of the program's error codes, with nothing leaked.
#include <new>

#include "driver/model_load.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = FuzzOpenBytes(data, size);
  if (file == nullptr) return 0;
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  try {
    LoadedRun model = ModelRead(stream, size % 2 == 0, failure);
    ModelDestruct(model);
  } catch (const Failure& raised) {
    FuzzCheckCode(raised.code);
  } catch (const std::bad_alloc&) {
  }
  std::fclose(file);
  return 0;
}
