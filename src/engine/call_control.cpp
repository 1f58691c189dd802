#include "call_control.h"

namespace tavrin {
namespace {
thread_local CallControl* t_control = nullptr;
}  // namespace

namespace detail {
CallControl* current_control() { return t_control; }
}  // namespace detail

CallScope::CallScope(CallControl* control) : previous_(t_control) { t_control = control; }

CallScope::~CallScope() { t_control = previous_; }

}  // namespace tavrin
