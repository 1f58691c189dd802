#include "watched_call.h"

#include <algorithm>

namespace lumo {

Progress::Progress(nb::handle arg, const char* desc) {
    if (arg.is_none()) return;
    reporter_ = nb::module_::import_("lumo._progress").attr("reporter")(arg, desc);
}

void Progress::report(const tavrin::CallControl& control, bool finished) {
    if (!reporter_.is_valid() || reporter_.is_none()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!finished && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const std::uint64_t total = control.total();
    const std::uint64_t done = finished ? total : std::min(control.done(), total);
    reporter_(done, total);
}

void Progress::close() noexcept {
    if (!reporter_.is_valid() || reporter_.is_none() || !nb::hasattr(reporter_, "close")) return;
    try {
        reporter_.attr("close")();
    } catch (...) {
        // A bar that cannot close leaves nothing to undo.
    }
}

}  // namespace lumo
