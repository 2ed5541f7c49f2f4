/*
 * Sets and clears the shared pending temporary while the caller holds a PendingChange.
 */
#include "platform/platform_pending.h"

#include <utility>

PendingTemporary pendingTemporary;

void PendingChangeMark(PendingChange& change, std::string name) {
  pendingTemporary.name = std::move(name);
  // Taken after the assignment, which may move or free name's old text.
  pendingTemporary.path = pendingTemporary.name.c_str();
  change.isPending = true;
}

void PendingChangeForget(PendingChange& change) {
  change.isPending = false;
  pendingTemporary.path = nullptr;
}
