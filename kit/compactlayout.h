#pragma once

#include <functional>

class GroupWindow;
class MainWindow;
class QMainWindow;
class QWidget;

// The single-column layouts of the two chat windows, used while a window is at
// most 699 px wide. The layout state lives in the window's dynamic properties
// "compactWidth", "compactChat" (main window) and "groupPage" (group window).
// The hook is called with whether the conversation column is the one showing.
namespace Compact {

// Entry points beside each window: app/compactmainwindow.cpp and
// social/compactgroupwindow.cpp.
void install(MainWindow& window, std::function<void(bool)> hook);
void install(GroupWindow& window, std::function<void(bool)> hook);

// The layouts themselves; they find every widget by object name below the
// window. The main window's returns what to run when a conversation is opened
// for the user from outside the list.
std::function<void()> installConversationLayout(QMainWindow& window, std::function<void(bool)> hook);
void installGroupLayout(QWidget& window, std::function<void(bool)> hook);

} // namespace Compact
