// A model read from text as the program reads one, released with the test.
#pragma once

#include <cstdio>
#include <string>

#include "driver/model_load.h"
#include "support/test_support.h"

struct TestLoadedModel {
  LoadedRun model;

  explicit TestLoadedModel(const std::string& text) {
    std::FILE* file = TestOpenText(text);
    ModelStream stream = ModelFromFile(file);
    FailureContext failure;
    model = ModelRead(stream, false, failure);
    std::fclose(file);
  }
  ~TestLoadedModel() { ModelDestruct(model); }
  TestLoadedModel(const TestLoadedModel&) = delete;
  TestLoadedModel& operator=(const TestLoadedModel&) = delete;

  const Scene& scene() const { return *model.scene; }
  const Image& image() const { return *model.image; }
};
