#include "tweenmill/last_error.h"

#include "nx/core/thread_text.h"
#include "tweenmill/scheduler.h"

#include <type_traits>

namespace tweenmill {
namespace {

// Room for a loader text naming the longest Windows path (32767 UTF-16 units,
// at most three UTF-8 bytes each) with its message around it; only a plugin's
// own error text can be longer, and it is cut there.
constexpr std::size_t kErrorTextCapacity = 3 * 32767 + 1024;

thread_local nx::ThreadText<kErrorTextCapacity> t_error;
static_assert(std::is_trivially_destructible_v<decltype(t_error)>);

} // namespace

void set_last_error(std::string_view text) noexcept {
    if (text.find('\0') != std::string_view::npos) text = {};
    t_error.set(text);
}

const char* last_error() noexcept {
    return t_error.c_str();
}

bool last_error_is_callback() noexcept {
    const std::string_view text = t_error.view();
    return text == kSourceCallbackFailed || text == kRenderCallbackFailed;
}

} // namespace tweenmill
