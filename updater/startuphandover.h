#pragma once

#include <QJsonObject>

// Time limits of the hand-over, in milliseconds. Tests may shorten them.
struct HandOverTimes {
    int lockWait = 2000;
    int releaseIdRun = 15000;
    int runtimeCheckRun = 20000;
    int handshake = 15000;
    int handshakePoll = 50;
};
HandOverTimes& handOverTimes();

// How a start of a staged version ended.
enum class TrialOutcome {
    Started,     // started and confirmed its window
    Refused,     // failed a check or could not be started: the version is unusable
    Unconfirmed, // started, but did not confirm in time; it was stopped again
};

// Starts a version record, after its release id and runtime self-check when
// fullTrial is set; waits for its ready file.
TrialOutcome trialStartOutcome(const QJsonObject& record, bool fullTrial);

// True when the version was started and confirmed its start.
bool trialStartVersion(const QJsonObject& record, bool fullTrial);

// The process id of the version the last trial started, 0 when none was started.
qint64 lastTrialProcessId();

// Starts a staged version instead of this process; true when one took over.
bool startStagedVersion();

// In a version started by the hand-over ("--velmor-update-child", ready file,
// token): confirms the start by writing the token into the ready file. Bad
// arguments or a failed write end the event loop with exit code 2.
void confirmUpdateChild();
