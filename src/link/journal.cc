#include "link/journal.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "base/json.h"
#include "base/text.h"
#include "base/rawjson.h"
#include "protocol/protocol.h"

namespace ombix::link {
namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 5> kReadOnly = {"render_scenes", "takeoff", "list_entities",
                                                       "get_geometry_summary", "query_drawing"};

constexpr const char kUnreadable[] =
    "the helper could not read the app's answer to this request; whether it ran is unknown";

// One call's "id" and "tool", when the element reads as an object with
// those text members.
bool callOf(const json::Value& v, std::string& id, std::string& tool) {
  if (!v.is_object()) return false;
  return json::OptionalText(v, "id", id) && json::OptionalText(v, "tool", tool);
}

std::string joinArray(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  out += ']';
  return out;
}

}  // namespace

namespace {

// The refusal of one call that did not run; a call keyed by the relay
// message has no id of its own to name.
protocol::Answer busyFailure(const journalItem& item) {
  protocol::Error busy(protocol::kCodeAppUnavailable, kBusy, json::Value{{"outcomeUnknown", false}});
  bool own = !item.ID.starts_with("relay:");
  return protocol::Answer::Failed(own ? item.ID : "", item.Tool, busy);
}

}  // namespace

std::string refusedAnswer(std::string_view msgID, const protocol::Message& body) {
  requestItemsResult r = requestItems(body);
  if (!r.splittable) return busyFailure(journalItem{{}, "relay:" + std::string(msgID), ""}).Raw;
  std::vector<std::string> parts;
  for (const auto& item : r.items) parts.push_back(busyFailure(item).Raw);
  return r.batch ? joinArray(parts) : parts.front();
}

bool readOnlyTool(std::string_view tool) {
  return std::find(kReadOnly.begin(), kReadOnly.end(), tool) != kReadOnly.end();
}

bool nothingRan(std::string_view answer) { return protocol::Answer(std::string(answer)).NothingRan(); }

requestItemsResult requestItems(const protocol::Message& body) {
  requestItemsResult r;
  r.batch = body.Batch();
  if (!body.Value) return r;
  std::vector<protocol::Message> calls;
  if (r.batch) {
    const json::Value& v = *body.Value;
    if (!v.is_array() || v.empty() || body.Parts.size() != v.size()) return r;
    calls.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) calls.push_back(body.Element(i));
  } else {
    calls.push_back(body);
  }
  std::set<std::string> seen;
  for (auto& call : calls) {
    journalItem item;
    if (!callOf(*call.Value, item.ID, item.Tool) || item.ID.empty() || !seen.insert(item.ID).second) {
      r.items.clear();
      return r;
    }
    item.call = std::move(call);
    r.items.push_back(std::move(item));
  }
  r.splittable = true;
  return r;
}

splitResult splitAnswers(bool asArray, const protocol::Answer& answer, const std::vector<journalItem>& fresh) {
  splitResult out;
  if (!asArray) {
    out.answers.push_back(answer);
    return out;
  }
  if (answer.Read && answer.Array && answer.Outcomes.size() == fresh.size() && answer.Parts.size() == fresh.size()) {
    for (std::size_t i = 0; i < fresh.size(); ++i) out.answers.push_back(answer.Element(i));
    return out;
  }
  std::optional<protocol::Error> whole;
  if (answer.Read && !answer.Array) whole = answer.Whole().Failure;
  if (!whole) {
    protocol::Error unknown(protocol::kCodeAppUnavailable, kUnreadable, json::Value{{"outcomeUnknown", true}});
    for (const auto& item : fresh) out.answers.push_back(protocol::Answer::Failed(item.ID, item.Tool, unknown));
    return out;
  }
  for (const auto& item : fresh) out.answers.push_back(protocol::Answer::Failed(item.ID, item.Tool, *whole));
  out.keep = !answer.Whole().NothingRan;
  return out;
}

Journal::taken Journal::take(const base::ContextPtr& loop, std::string_view msgID, std::string_view app,
                             const protocol::Message& body, const std::shared_ptr<waiter>& w) {
  taken t;
  requestItemsResult r = requestItems(body);
  std::vector<journalItem> items;
  if (r.splittable) {
    items = std::move(r.items);
    t.asArray = r.batch;
  } else {
    // Calls that cannot be told apart go to the handler as they came, as
    // one call keyed by the relay message.
    items.push_back(journalItem{body, "relay:" + std::string(msgID), ""});
  }

  base::MutexLock l(jMu_);
  pruneJournal(clock_.Steady());
  for (auto& item : items) {
    std::string key = std::string(app) + "|" + item.ID;
    auto it = journal_.find(key);
    if (it != journal_.end()) {
      t.entries.push_back(it->second);
      if (!it->second->finished) t.earlier.push_back(it->second);
      continue;
    }
    auto e = std::make_shared<entry>();
    journal_.emplace(key, e);
    t.entries.push_back(e);
    t.fresh.push_back(std::move(item));
    t.keys.push_back(std::move(key));
    t.freshEntries.push_back(e);
  }
  if (!t.fresh.empty()) {
    t.run = base::Context::WithCancel(loop);
    for (auto& e : t.freshEntries) e->run = t.run;
  }
  if (w) {
    w->asArray = t.asArray;
    w->entries = t.entries;
    for (auto& e : t.entries) {
      if (e->finished) continue;
      ++w->left;
      e->waiters.push_back(w);
    }
  }
  return t;
}

Journal::Answer Journal::answerOf(const std::vector<entryPtr>& entries, bool asArray) {
  Answer a;
  a.send = true;
  if (asArray) {
    std::vector<std::string> parts;
    parts.reserve(entries.size());
    for (auto& e : entries) parts.push_back(e->response);
    a.response = joinArray(parts);
  } else {
    a.response = entries.front()->response;
  }
  return a;
}

void Journal::refuse(taken& t) {
  // No room for the run, or no thread for it: these calls are refused as
  // not run, and a repeat runs as new.
  std::vector<protocol::Answer> refused;
  for (const auto& item : t.fresh) refused.push_back(busyFailure(item));
  std::vector<std::shared_ptr<waiter>> ready;
  {
    base::MutexLock l(jMu_);
    ready = finish(t.fresh, t.keys, t.freshEntries, std::move(refused), /*keepAnswers=*/false);
  }
  t.run->Cancel();
  for (auto& w : ready) complete(*w);
}

void Journal::complete(waiter& w) {
  if (w.wait->IsDone()) {
    w.done(Answer{});
    return;
  }
  w.done(answerOf(w.entries, w.asArray));
}

Journal::Answer Journal::answer(const base::ContextPtr& loop, const base::ContextPtr& wait, std::string_view msgID,
                                std::string_view app, const protocol::Message& body, CallFunc handle) {
  auto t = std::make_shared<taken>(take(loop, msgID, app, body, nullptr));
  if (t->run) {
    if (!runs_.Submit([this, t, loop, handle = std::move(handle)] {
          runFresh(loop, t->run, t->asArray, t->fresh, t->keys, t->freshEntries, t->earlier, handle);
        })) {
      refuse(*t);
    }
  }
  for (auto& e : t->entries) {
    if (base::WaitFirst(wait, {&e->done}) != 0) return {};
  }
  return answerOf(t->entries, t->asArray);
}

void Journal::serve(const base::ContextPtr& loop, const base::ContextPtr& wait, std::string_view msgID,
                    std::string_view app, const protocol::Message& body, const CallFunc& handle,
                    std::function<void(Answer)> done) {
  auto w = std::make_shared<waiter>();
  w->wait = wait;
  w->done = std::move(done);
  taken t = take(loop, msgID, app, body, w);
  if (t.run) {
    // This task runs the new calls itself: nothing waits on another for them.
    runFresh(loop, t.run, t.asArray, t.fresh, t.keys, t.freshEntries, t.earlier, handle);
    return;
  }
  bool ready = false;
  {
    base::MutexLock l(jMu_);
    ready = w->left == 0;
  }
  // Every call joined one that has finished; otherwise the task that stores
  // the last answer completes this request.
  if (ready) complete(*w);
}

void Journal::runFresh(const base::ContextPtr& loop, const base::ContextPtr& run, bool asArray,
                       const std::vector<journalItem>& fresh, const std::vector<std::string>& keys,
                       const std::vector<entryPtr>& entries, const std::vector<entryPtr>& earlier,
                       const CallFunc& handle) {
  // The same calls of an earlier sending finish first, so that a repeated
  // batch never overtakes them. Runs start in the order they were taken, so
  // an earlier one is under way already, never waiting behind this one.
  for (auto& e : earlier) {
    if (base::WaitFirst(loop, {&e->done}) != 0) break;
  }
  protocol::Message joined;
  if (asArray) {
    std::vector<protocol::Message> calls;
    calls.reserve(fresh.size());
    for (auto& item : fresh) calls.push_back(item.call);
    joined = protocol::Message::Join(std::move(calls));
  }
  protocol::Answer answer = handle(run, asArray ? joined : fresh.front().call);
  splitResult split = splitAnswers(asArray, answer, fresh);
  std::vector<std::shared_ptr<waiter>> ready;
  {
    base::MutexLock l(jMu_);
    ready = finish(fresh, keys, entries, std::move(split.answers), split.keep);
  }
  run->Cancel();
  for (auto& w : ready) complete(*w);
}

std::vector<std::shared_ptr<Journal::waiter>> Journal::finish(const std::vector<journalItem>& fresh,
                                                              const std::vector<std::string>& keys,
                                                              const std::vector<entryPtr>& entries,
                                                              std::vector<protocol::Answer> answers, bool keepAnswers) {
  std::vector<std::shared_ptr<waiter>> ready;
  auto now = clock_.Steady();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const bool nothing = answers[i].NothingRan();
    e->response = std::move(answers[i].Raw);
    e->finished = now;
    e->run.reset();
    // An answer that says nothing ran is not kept either: a repeat after
    // the app came back, or the helper reopened, must run, not receive
    // the old refusal.
    if (keepAnswers && !readOnlyTool(fresh[i].Tool) && !nothing) {
      keep(keys[i], e);
    } else {
      forget(keys[i], e);
    }
    e->done.Fire();
    for (auto& w : e->waiters) {
      if (--w->left == 0) ready.push_back(w);
    }
    e->waiters.clear();
  }
  return ready;
}

void Journal::keep(const std::string& key, const entryPtr& e) {
  kept_.emplace_back(key, e);
  keptBytes_ += e->response.size();
  // Beyond the bounds the oldest finished answers go first (the one just
  // stored too, when it alone is larger than the bound).
  while (!kept_.empty() && (kept_.size() > limits_.keptAnswers || keptBytes_ > limits_.keptBytes)) {
    auto [k, old] = std::move(kept_.front());
    kept_.pop_front();
    keptBytes_ -= old->response.size();
    forget(k, old);
  }
}

void Journal::forget(const std::string& key, const entryPtr& e) {
  auto it = journal_.find(key);
  if (it != journal_.end() && it->second == e) journal_.erase(it);
}

void Journal::pruneJournal(base::SteadyClock::time_point now) {
  // kept_ is in the order the answers finished, so the old ones are in front.
  while (!kept_.empty() && now - *kept_.front().second->finished > kKeepAnswers) {
    auto [k, old] = std::move(kept_.front());
    kept_.pop_front();
    keptBytes_ -= old->response.size();
    forget(k, old);
  }
}

void Journal::cancelCalls() {
  std::vector<base::ContextPtr> runs;
  {
    base::MutexLock l(jMu_);
    for (auto& [key, e] : journal_) {
      if (!e->finished && e->run) runs.push_back(e->run);
    }
  }
  for (auto& r : runs) r->Cancel();
}

void Journal::clearFinished() {
  base::MutexLock l(jMu_);
  kept_.clear();
  keptBytes_ = 0;
  for (auto it = journal_.begin(); it != journal_.end();) {
    if (it->second->finished) {
      it = journal_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> Journal::keys() {
  base::MutexLock l(jMu_);
  std::vector<std::string> out;
  for (auto& [key, e] : journal_) out.push_back(key);
  return out;
}

}  // namespace ombix::link
