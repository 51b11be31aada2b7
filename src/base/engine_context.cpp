/*
 * Keeps each thread's engine context in a thread-local pointer, which is null until set.
 */
#include "base/engine_context.h"

namespace vx {
namespace {
thread_local EngineContext* current_context = nullptr;
}

EngineContext* current_engine_context() { return current_context; }
void set_current_engine_context(EngineContext* context) { current_context = context; }

}  // namespace vx
