#include "account/historymenu.h"

// History backups are not built yet; the window has no chat-history menu.
void installHistoryMenu(QMainWindow&, ChatClient&) {}
