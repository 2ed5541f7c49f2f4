// Why a file is no model, in a line that says what to do about it: a mesh of another format
// (by its first bytes, else by its name) is for penumbrax-import to convert; a byte-order mark or
// leading whitespace keeps the magic from the first character.
#pragma once

#include <string>

#include "model/model_scanner.h"

// The line for a stream whose magic did not match, named name in it. Reads the file's first
// bytes again, so no scan may follow.
std::string ModelHint(ModelStream& stream, const std::string& name);
