// Node references for code that holds nodes without needing their insides
// (property maps, frames).
#pragma once

namespace tweenmill {

struct Node;
void ref_acquire(const Node* node) noexcept;
void ref_release(const Node* node) noexcept;

} // namespace tweenmill
