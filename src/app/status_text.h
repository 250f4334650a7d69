// Every text the tray shows for the runner's state, made from the runner's snapshot: the runner
// says what is so, and only these functions say it in words.
#pragma once

#include <chrono>
#include <string>

#include "runner/health.h"
#include "runner/runner.h"

namespace app {

// The status line: a mark, a space and a short Chinese text.
std::string StatusText(const runner::Snapshot& snap);
// The tooltip for a status line: "Tessevo · " and the line without its mark.
std::string TooltipFor(const std::string& statusLine);
// The connect item's title: the action opposite to the state.
std::string ConnectTitle(const runner::Snapshot& snap);
// Whether the tray shows the connected icon.
bool ShowsConnected(const runner::Snapshot& snap);
// Whether the menu offers "登录网络…": a portal has been found and the user has not chosen yet.
bool OffersSignIn(const runner::Snapshot& snap);
// The probe summary's head: the header line with the given local time and, once a cycle has been
// applied, the probe line; without a final line break.
std::string ProbeSummary(const runner::Health& health, std::chrono::system_clock::time_point now);
// The box after a check on demand: the probe summary, or, when the check found no way out at all,
// the head and a line saying so (the health then still holds the cycle from before).
std::string CheckSummary(const runner::Snapshot& snap, std::chrono::system_clock::time_point now);
// The first failing check of a cycle as a phrase for the user, or "" when none failed.
std::string FailurePhrase(runner::Failure failure);
// The route report: the probe summary's head, then the table of the sites of the current run.
std::string RouteReport(const runner::Runner& r, const std::string& filter);

}  // namespace app
