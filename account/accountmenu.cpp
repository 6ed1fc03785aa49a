#include "account/accountmenu.h"

// The account menu and its dialogs are not built yet; the window has no account menu.
void installAccountMenu(ChatClient&, QMainWindow&) {}
