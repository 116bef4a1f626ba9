// Persistent helper threads for work that a caller hands off and waits for
// (the interface runs long calls on one while the calling thread watches for
// Ctrl-C). A thread that has been waiting is woken far sooner than a new one
// starts on a busy machine, and it has its stack and thread-local data
// already, so a call made short of memory does not need them afresh.
#pragma once

#include <functional>

namespace gralven::util {

// Runs `task` on an idle helper thread, starting one when none is idle, then
// `then` once the thread counts as idle again, so that a caller woken by
// `then` finds the thread free for its next call. Returns at once. Throws
// std::system_error when no thread is idle and none can be started (nothing
// has then run). The threads stay for the life of the process; a forked
// child starts with none.
void run_on_helper(std::move_only_function<void()> task, std::move_only_function<void()> then);

}  // namespace gralven::util
