// The call journal: makes every relay call run once. The relay may send a
// call again after a reconnect, not knowing whether the first sending reached
// the CAD program; a second run of a call that drew a wall would draw it
// twice. The journal keys each call by the app and its own id, joins a repeat
// to the run that goes on or has finished, runs new calls on the link's
// long-lived context (so that they finish when the connection that brought
// them is gone), and keeps the answers of calls that may have changed the
// model for 5 minutes.
//
// Owned by the Link. answer is called on the link's worker tasks, any number
// at once; cancelCalls and clearFinished from any task. The handler runs
// outside the journal's lock. Every run task is joined by Wait, and by the
// destructor at the latest.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "link/tasks.h"

namespace ombix::link {

// How long the answer of a call that may have changed the model is kept.
inline constexpr std::chrono::seconds KeepAnswers{300};

// Runs one request body (a single call, or a batch array) for the message's
// app and gives its answer JSON.
using CallFunc = std::function<std::string(const base::ContextPtr& ctx, const std::string& body)>;

// One call of a relay request.
struct journalItem {
  std::string raw;   // the call's JSON exactly as received
  std::string ID;    // its "id"
  std::string Tool;  // its "tool"; may be empty
};

struct requestItemsResult {
  std::vector<journalItem> items;
  bool batch = false;       // the body begins with "["
  bool splittable = false;  // every call has its own id, none repeated
};

// Tells the calls of a request body apart.
requestItemsResult requestItems(std::string_view body);

struct splitResult {
  std::vector<std::string> answers;  // one per fresh item
  bool keep = true;                  // false: a whole-batch failure that says nothing ran
};

// Splits the handler's answer over the fresh items.
splitResult splitAnswers(bool asArray, std::string_view answer, const std::vector<journalItem>& fresh);

// True when answer is a failure whose details say "outcomeUnknown" false
// (nothing ran), or an array of only such failures.
bool nothingRan(std::string_view answer);

// The tools whose answers are never kept: they change nothing, so a repeat
// may simply run again.
bool readOnlyTool(std::string_view tool);

class Journal {
 public:
  explicit Journal(base::Clock& clock) : clock_(clock) {}
  ~Journal() { Wait(); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  struct Answer {
    std::string response;  // the answer JSON: one object, or an array for a splittable batch
    bool send = false;     // false when wait ended before every answer was there
  };

  // Answers one relay request message: loop is the link loop's context, on
  // which new calls run; wait is the context of the connection that brought
  // the request. handle takes the body (only the calls that are not running
  // or finished already) and the run's context.
  Answer answer(const base::ContextPtr& loop, const base::ContextPtr& wait, std::string_view msgID,
                std::string_view app, std::string_view body, CallFunc handle);

  // Cancels every call that still runs; their answers are stored as usual.
  void cancelCalls();

  // Forgets every finished answer, so that a call id used again under
  // another sign-in never receives an answer given to the previous one.
  // Running calls stay, so a repeat still joins them.
  void clearFinished();

  // Joins every run task that has been started.
  void Wait() { runs_.Wait(); }

  // The keys in the journal, for tests.
  std::vector<std::string> keys();

 private:
  struct entry {
    base::Signal done;     // raised once response is set
    std::string response;  // the answer of this call
    std::optional<base::SteadyClock::time_point> finished;  // when the answer was stored
    base::ContextPtr run;  // the run this call belongs to; cancelled by cancelCalls
  };
  using entryPtr = std::shared_ptr<entry>;

  void pruneJournal(base::SteadyClock::time_point now);  // under jMu_
  void runFresh(const base::ContextPtr& loop, const base::ContextPtr& run, bool asArray,
                std::vector<journalItem> fresh, std::vector<std::string> keys, std::vector<entryPtr> entries,
                std::vector<entryPtr> earlier, const CallFunc& handle);

  base::Clock& clock_;
  std::mutex jMu_;
  std::map<std::string, entryPtr> journal_;  // under jMu_
  Tasks runs_;
};

}  // namespace ombix::link
