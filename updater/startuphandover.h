#pragma once

// Starts a staged version instead of this process; true when one took over.
bool startStagedVersion();

// In a version started by the hand-over ("--velmor-update-child", ready file,
// token): confirms the start by writing the token into the ready file. Bad
// arguments or a failed write end the event loop with exit code 2.
void confirmUpdateChild();
