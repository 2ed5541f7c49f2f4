// The temporary file of the save in progress, shared by the saves and the signal handlers: a
// handler removes it before the process ends. Private to platform/.
//
// The name changes only within a PendingChange, which the saving thread alone holds, with the
// signals held off in that thread (POSIX) or the handler's lock taken (Windows); a handler takes
// the state over (ENDING) once it is settled.
#pragma once

#include <atomic>
#include <string>

enum PendingState : int { NOTHING_PENDING, TEMPORARY_PENDING, CHANGING, ENDING };

struct PendingTemporary {
  std::atomic<int> state{NOTHING_PENDING};
  std::string name;
  const char* path = nullptr;  // name's text, for a handler to remove
};
static_assert(std::atomic<int>::is_always_lock_free, "the handlers read the state lock-free");

extern PendingTemporary pendingTemporary;

// The saving thread's hold on the pending name. When a handler has already taken over, the
// process is ending: the constructor waits for that.
struct PendingChange {
  bool isPending;  // whether a temporary is pending once the change ends; starts as it was
  PendingChange();
  ~PendingChange();
  PendingChange(const PendingChange&) = delete;
  PendingChange& operator=(const PendingChange&) = delete;
};

// Within a change: the temporary named name is pending from now on.
void PendingChangeMark(PendingChange& change, std::string name);

// Within a change: no temporary is pending any more.
void PendingChangeForget(PendingChange& change);
