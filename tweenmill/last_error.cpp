#include "tweenmill/last_error.h"

#include <string>

#include "tweenmill/scheduler.h"

namespace tweenmill {
namespace {

std::string& slot() noexcept {
    thread_local std::string text;
    return text;
}

} // namespace

void set_last_error(std::string_view text) noexcept {
    std::string& s = slot();
    try {
        if (text.find('\0') != std::string_view::npos) text = {};
        s.assign(text.data(), text.size());
    } catch (...) {
        // Out of memory: an empty text is still a valid answer.
        s.clear();
    }
}

const char* last_error() noexcept {
    return slot().c_str();
}

bool last_error_is_callback() noexcept {
    const std::string& s = slot();
    return s == kSourceCallbackFailed || s == kRenderCallbackFailed;
}

} // namespace tweenmill
