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
// outside the journal's lock, on a bounded pool of run tasks. Wait waits for
// every run that has been started, and the destructor at the latest.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "link/tasks.h"
#include "protocol/message.h"

namespace ombix::link {

// How long the answer of a call that may have changed the model is kept.
inline constexpr std::chrono::seconds kKeepAnswers{300};

// How much the journal holds: finished answers kept (beyond these the oldest
// finished go first, and a repeat of one of them runs as new), and the runs
// of new calls at once and waiting for their turn (a call over that bound is
// refused at once as not run).
struct JournalLimits {
  std::size_t keptAnswers = 1024;
  std::size_t keptBytes = std::size_t{32} << 20;
  std::size_t runs = 32;
  std::size_t queuedRuns = 2048;
};

// The answer a call gets when the helper cannot take it now; nothing ran,
// so the platform may send it again.
inline constexpr char kBusy[] = "the helper has too many calls under way to take this one; it did not run";

// Runs one request body (a single call, or a batch array) for the message's
// app and gives its answer JSON.
using CallFunc = std::function<protocol::Answer(const base::ContextPtr& ctx, const protocol::Message& body)>;

// One call of a relay request.
struct journalItem {
  protocol::Message call;  // the call as read, its bytes exactly as received
  std::string ID;          // its "id"
  std::string Tool;        // its "tool"; may be empty
};

struct requestItemsResult {
  std::vector<journalItem> items;
  bool batch = false;       // the body begins with "["
  bool splittable = false;  // every call has its own id, none repeated
};

// Tells the calls of a request body apart.
requestItemsResult requestItems(const protocol::Message& body);

struct splitResult {
  std::vector<protocol::Answer> answers;  // one per fresh item
  bool keep = true;                       // false: a whole-batch failure that says nothing ran
};

// Splits the handler's answer over the fresh items.
splitResult splitAnswers(bool asArray, const protocol::Answer& answer, const std::vector<journalItem>& fresh);

// True when answer is a failure whose details say "outcomeUnknown" false
// (nothing ran), or an array of only such failures.
bool nothingRan(std::string_view answer);

// The tools whose answers are never kept: they change nothing, so a repeat
// may simply run again.
bool readOnlyTool(std::string_view tool);

// The answer to a request body that the helper refused unrun (kBusy): one
// failure per call, in the request's shape.
std::string refusedAnswer(std::string_view msgID, const protocol::Message& body);

class Journal {
 public:
  explicit Journal(base::Clock& clock, JournalLimits limits = {})
      : clock_(clock), limits_(limits), runs_(limits.runs, limits.queuedRuns) {}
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
                std::string_view app, const protocol::Message& body, CallFunc handle);

  // The same without a task of the journal's own, and without waiting: the
  // new calls run here, on the calling task; done gets the answer once every
  // call has one, on the task that stored the last of them (here, when none
  // ran elsewhere), with send false when wait ended first. A repeat of calls
  // that run elsewhere returns at once.
  void serve(const base::ContextPtr& loop, const base::ContextPtr& wait, std::string_view msgID,
             std::string_view app, const protocol::Message& body, const CallFunc& handle,
             std::function<void(Answer)> done);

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
  struct waiter;
  struct entry {
    base::Signal done;     // raised once response is set
    std::string response;  // the answer of this call
    std::optional<base::SteadyClock::time_point> finished;  // when the answer was stored
    base::ContextPtr run;  // the run this call belongs to; cancelled by cancelCalls
    std::vector<std::shared_ptr<waiter>> waiters;  // requests of serve that wait for it
  };
  using entryPtr = std::shared_ptr<entry>;
  // A request of serve whose answers are not all there yet.
  struct waiter {
    std::vector<entryPtr> entries;  // every call of the request, in order
    bool asArray = false;
    std::size_t left = 0;  // entries still without an answer (under jMu_)
    base::ContextPtr wait;
    std::function<void(Answer)> done;
  };
  // One request's calls looked up: all of them, the new ones with their keys
  // and entries and their run, and the earlier runs of the others.
  struct taken {
    bool asArray = false;
    std::vector<entryPtr> entries;
    std::vector<journalItem> fresh;
    std::vector<std::string> keys;
    std::vector<entryPtr> freshEntries, earlier;
    base::ContextPtr run;  // set when there are new calls
  };
  // Looks the calls up under jMu_, making entries for the new ones; w, when
  // given, waits on every entry without an answer.
  taken take(const base::ContextPtr& loop, std::string_view msgID, std::string_view app,
             const protocol::Message& body, const std::shared_ptr<waiter>& w) EXCLUDES(jMu_);
  static Answer answerOf(const std::vector<entryPtr>& entries, bool asArray);
  void refuse(taken& t) EXCLUDES(jMu_);
  static void complete(waiter& w);

  void pruneJournal(base::SteadyClock::time_point now) REQUIRES(jMu_);
  void keep(const std::string& key, const entryPtr& e) REQUIRES(jMu_);  // a finished answer stays
  void forget(const std::string& key, const entryPtr& e) REQUIRES(jMu_);  // unless the key maps elsewhere
  // Stores answers in entries (the fresh calls of one run) and raises their
  // done; answers not to be kept leave the journal.
  // Gives the waiters whose last answer this was.
  std::vector<std::shared_ptr<waiter>> finish(const std::vector<journalItem>& fresh,
                                              const std::vector<std::string>& keys,
                                              const std::vector<entryPtr>& entries,
                                              std::vector<protocol::Answer> answers, bool keepAnswers)
      REQUIRES(jMu_);
  void runFresh(const base::ContextPtr& loop, const base::ContextPtr& run, bool asArray,
                const std::vector<journalItem>& fresh, const std::vector<std::string>& keys,
                const std::vector<entryPtr>& entries, const std::vector<entryPtr>& earlier, const CallFunc& handle);

  base::Clock& clock_;
  const JournalLimits limits_;
  base::Mutex jMu_;
  std::map<std::string, entryPtr> journal_ GUARDED_BY(jMu_);
  // The kept finished answers in the order they finished, oldest first, and
  // their size.
  std::deque<std::pair<std::string, entryPtr>> kept_ GUARDED_BY(jMu_);
  std::size_t keptBytes_ GUARDED_BY(jMu_) = 0;
  BoundedWork runs_;  // last: its runs end before the journal goes
};

}  // namespace ombix::link
