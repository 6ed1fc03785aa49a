/*
 * Forwards Compact::install for a GroupWindow to installGroupLayout, hook included.
 */
#include "kit/compactlayout.h"
#include "social/groupwindow.h"

void Compact::install(GroupWindow& window, std::function<void(bool)> hook)
{
    installGroupLayout(window, std::move(hook));
}
