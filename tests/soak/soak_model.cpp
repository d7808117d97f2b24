#include "tests/soak/soak_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

namespace quorvel::soak {
namespace {

const Run* runOf(const Books& books, int agent, int pid, Millis t) {
  for (const Run& r : books.runs) {
    if (r.agent == agent && r.pid == pid && r.start <= t + kSlackMs && (r.end == 0 || r.end + kSlackMs >= t)) return &r;
  }
  return nullptr;
}

// The agent's cycle ends, in time order.
std::vector<const Lookup*> markers(const Books& books, int agent) {
  std::vector<const Lookup*> out;
  if (agent < 0 || agent >= static_cast<int>(books.agents.size())) return out;
  const std::string& marker = books.agents[static_cast<size_t>(agent)].marker;
  for (const Lookup& l : books.lookups) {
    if (l.agent == agent && l.process == marker) out.push_back(&l);
  }
  std::stable_sort(out.begin(), out.end(), [](const Lookup* a, const Lookup* b) { return a->at < b->at; });
  return out;
}

bool overlaps(const Fault& f, int agent, Millis from, Millis to) {
  return (f.agent < 0 || f.agent == agent) && f.from <= to && f.to >= from;
}

// Two cycle ends in (since, until), the second settled as of `now`, no `quietKind` fault over
// the second cycle.
bool seenBetween(const Books& books, int agent, Millis since, Millis until, Millis now, const char* quietKind) {
  const Lookup* previous = nullptr;
  for (const Lookup* m : markers(books, agent)) {
    if (m->at <= since) continue;
    if (m->at >= until) break;
    if (previous != nullptr && settled(books, *m, now)) {
      bool quiet = true;
      if (quietKind != nullptr) {
        for (const Fault& f : books.faults) {
          if (f.kind == quietKind && overlaps(f, agent, previous->at, m->at)) quiet = false;
        }
      }
      if (quiet) return true;
    }
    previous = m;
  }
  return false;
}

bool settledBefore(const Books& books, int agent, Millis until, Millis now) {
  for (const Lookup* m : markers(books, agent)) {
    if (m->at < until && settled(books, *m, now)) return true;
  }
  return false;
}

std::string runsDuring(const Books& books, int agent, Millis from, Millis to) {
  std::string out;
  int n = 0;
  for (const Run& r : books.runs) {
    ++n;
    if (r.agent != agent || r.start > to || (r.end != 0 && r.end < from)) continue;
    if (!out.empty()) out += "; ";
    out += "pid " + std::to_string(r.pid) + " " + at(books, r.start) + ".." + (r.end != 0 ? at(books, r.end) : "end") +
           (r.ready != 0 ? " (served " + at(books, r.ready) + ")" : " (never served)") +
           (r.ending.empty() ? "" : ", " + r.ending);
  }
  return out.empty() ? "none" : out;
}

std::string describe(const Expected& e) {
  return "agent " + std::to_string(e.agent) + " " + e.type + " " + e.item + " " + e.value;
}

// Builds the events each kind of change must (or may) raise.
void expectProcesses(const Books& books, int agent, std::vector<Expected>& out) {
  std::map<std::string, std::vector<const Lookup*>> answers;
  for (const Change& c : books.changes) {
    if (c.agent == agent && c.kind == ChangeKind::kProcess) answers[c.item];
  }
  for (const Lookup& l : books.lookups) {
    auto it = answers.find(l.process);
    if (l.agent == agent && it != answers.end()) it->second.push_back(&l);
  }
  for (auto& [process, list] : answers) {
    std::stable_sort(list.begin(), list.end(), [](const Lookup* a, const Lookup* b) { return a->at < b->at; });
    if (list.empty()) continue;
    auto changedAt = [&](bool up, Millis t) {
      Millis when = t;
      for (const Change& c : books.changes) {
        if (c.agent == agent && c.kind == ChangeKind::kProcess && c.item == process && c.value == (up ? "up" : "down") &&
            c.at <= t + kSlackMs) {
          when = c.at;
        }
      }
      return when;
    };
    bool confirmed = list.front()->up;  // the first answer ever raises nothing
    constexpr size_t kNone = static_cast<size_t>(-1);
    size_t pending = kNone;  // an event only unsettled answers saw so far
    for (size_t i = 1; i < list.size(); ++i) {
      const Lookup& l = *list[i];
      const bool sure = settled(books, l, books.closed);
      const std::string seen = "answered " + std::string(l.up ? "up" : "down") + " " + at(books, l.at) + " to pid " +
                               std::to_string(l.pid) + (sure ? "" : " (which ended within 5 s)");
      if (l.up == confirmed) {
        if (pending != kNone) {
          // An unsettled answer saw the other state and this one the first again: either may
          // have been kept, so the way back may raise as well.
          out.push_back(Expected{agent, "proc", process, l.up ? "up" : "down", changedAt(l.up, l.at), false, seen, {}});
          pending = kNone;
        }
        continue;
      }
      if (pending != kNone) {
        if (sure) {
          out[pending].required = true;
          out[pending].seen = seen;
          confirmed = l.up;
          pending = kNone;
        }
        continue;
      }
      out.push_back(Expected{agent, "proc", process, l.up ? "up" : "down", changedAt(l.up, l.at), sure, seen, {}});
      if (sure) {
        confirmed = l.up;
      } else {
        pending = out.size() - 1;
      }
    }
  }
}

void expectLogins(const Books& books, int agent, std::vector<Expected>& out) {
  std::vector<const Change*> logins;
  for (const Change& c : books.changes) {
    if (c.agent == agent && c.kind == ChangeKind::kLogin) logins.push_back(&c);
  }
  for (size_t k = 0; k < logins.size(); ++k) {
    const Millis next = k + 1 < logins.size() ? logins[k + 1]->at : books.closed + 1;
    const bool sure = settledBefore(books, agent, logins[k]->at, books.closed) &&
                      seenBetween(books, agent, logins[k]->at, next, books.closed, nullptr);
    out.push_back(Expected{agent, "login", logins[k]->item, logins[k]->value, logins[k]->at, sure,
                           sure ? "read in a whole cycle before the next login" : "the next login may have hidden it",
                           {}});
  }
}

// A partition's fills up to the first one surely seen: together they must raise once.
void expectPartitions(const Books& books, int agent, std::vector<Expected>& out) {
  std::map<std::string, std::vector<const Change*>> byMount;
  for (const Change& c : books.changes) {
    if (c.agent == agent && (c.kind == ChangeKind::kFill || c.kind == ChangeKind::kEmpty)) byMount[c.item].push_back(&c);
  }
  for (auto& [mount, list] : byMount) {
    for (size_t k = 0; k < list.size(); ++k) {
      if (list[k]->kind != ChangeKind::kFill) continue;
      Millis until = books.closed + 1;
      for (size_t j = k + 1; j < list.size(); ++j) {
        if (list[j]->kind == ChangeKind::kEmpty) {
          until = list[j]->at;
          break;
        }
      }
      const bool sure = seenBetween(books, agent, list[k]->at, until, books.closed, nullptr);
      out.push_back(Expected{agent, "partition", mount, list[k]->value, list[k]->at, sure,
                             sure ? "full through a whole cycle" : "emptied before a whole cycle saw it", {}});
      if (sure) break;  // suppressed from then on
    }
  }
}

void expectCrossings(const Books& books, int agent, std::vector<Expected>& out) {
  for (const Change& c : books.changes) {
    if (c.agent != agent || c.kind != ChangeKind::kCross) continue;
    const bool sure = seenSince(books, agent, c.at, books.closed, "freeze-db");
    out.push_back(Expected{agent, "traffic", c.item, c.value, c.at, sure,
                           sure ? "counted in a whole cycle with the database up" : "the database was frozen at every count",
                           {}});
  }
}

struct Parsed {
  int agent = -1;
  std::string type, item, value, email;
};

std::optional<Parsed> parse(const Books& books, const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("serverid");
  auto type = text("type");
  auto item = text("item");
  auto value = text("value");
  auto email = text("email");
  if (!id || !type || !item || !value || !email) return std::nullopt;
  Parsed p{-1, *type, *item, *value, *email};
  for (size_t a = 0; a < books.agents.size(); ++a) {
    if (books.agents[a].serverId == *id) p.agent = static_cast<int>(a);
  }
  return p;
}

// Why a second copy may have come: an agent sends what the broker did not confirm again first
// after each start, so a copy that arrives between a start after the change and 10 s after
// that start served is explained. Empty when nothing explains it.
std::string whySecond(const Books& books, const Expected& e, Millis t) {
  for (const Run& r : books.runs) {
    if (r.agent != e.agent || r.start <= e.changedAt) continue;
    const Millis served = r.ready != 0 ? r.ready : r.start;
    if (r.start <= t + kSlackMs && t <= served + kResendWindowMs) {
      return "sent again by pid " + std::to_string(r.pid) + " started " + at(books, r.start);
    }
  }
  return {};
}

}  // namespace

const char* kindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kProcess: return "process";
    case ChangeKind::kLogin: return "login";
    case ChangeKind::kFill: return "fill";
    case ChangeKind::kEmpty: return "empty";
    case ChangeKind::kCross: return "cross";
  }
  return "?";
}

std::string at(const Books& books, Millis t) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f s", static_cast<double>(t - books.origin) / 1000.0);
  return text;
}

std::string faultsDuring(const Books& books, int agent, Millis from, Millis to) {
  std::string out;
  for (const Fault& f : books.faults) {
    if (!overlaps(f, agent, from, to)) continue;
    if (!out.empty()) out += ", ";
    out += f.kind + (f.agent < 0 ? "" : "(" + std::to_string(f.agent) + ")") + " " + at(books, f.from);
    if (f.to > f.from) out += ".." + at(books, f.to);
  }
  return out.empty() ? "none" : out;
}

bool settled(const Books& books, const Lookup& lookup, Millis now) {
  const Run* run = runOf(books, lookup.agent, lookup.pid, lookup.at);
  if (run == nullptr) return false;
  return (run->end != 0 ? run->end : now) >= lookup.at + kSettleMs;
}

bool seenSince(const Books& books, int agent, Millis since, Millis now, const char* quietKind) {
  return seenBetween(books, agent, since, now + 1, now, quietKind);
}

bool answeredSince(const Books& books, int agent, const std::string& process, bool up, Millis since, Millis now) {
  for (const Lookup& l : books.lookups) {
    if (l.agent == agent && l.process == process && l.up == up && l.at > since && settled(books, l, now)) return true;
  }
  return false;
}

Verdict judge(const Books& books) {
  Verdict v;
  for (int a = 0; a < static_cast<int>(books.agents.size()); ++a) {
    expectProcesses(books, a, v.expected);
    expectLogins(books, a, v.expected);
    expectPartitions(books, a, v.expected);
    expectCrossings(books, a, v.expected);
  }
  std::stable_sort(v.expected.begin(), v.expected.end(),
                   [](const Expected& x, const Expected& y) { return x.changedAt < y.changedAt; });
  // A partition's events form one group: any of them arriving will do.
  std::vector<std::vector<size_t>> sortedGroups;
  {
    std::map<std::tuple<int, std::string>, std::vector<size_t>> byMount;
    for (size_t i = 0; i < v.expected.size(); ++i) {
      if (v.expected[i].type == "partition") byMount[{v.expected[i].agent, v.expected[i].item}].push_back(i);
    }
    for (auto& [key, list] : byMount) {
      if (list.size() > 1) sortedGroups.push_back(list);
    }
  }

  std::vector<std::pair<Millis, std::string>> problems;
  std::vector<const Delivery*> deliveries;
  for (const Delivery& d : books.deliveries) deliveries.push_back(&d);
  std::stable_sort(deliveries.begin(), deliveries.end(), [](const Delivery* x, const Delivery* y) { return x->at < y->at; });
  for (const Delivery* d : deliveries) {
    auto p = parse(books, d->body);
    if (!p) {
      problems.emplace_back(d->at, "UNREADABLE event " + at(books, d->at) + ": " + d->body);
      continue;
    }
    if (p->agent < 0) continue;  // another agent on the same broker
    ++v.delivered;
    const std::string what = "agent " + std::to_string(p->agent) + " " + p->type + " " + p->item + " " + p->value;
    if (p->email != books.agents[static_cast<size_t>(p->agent)].email) {
      problems.emplace_back(d->at, "WRONG e-mail in " + what + " " + at(books, d->at) + ": \"" + p->email + "\"");
    }
    Expected* first = nullptr;
    Expected* second = nullptr;
    bool any = false;
    for (Expected& e : v.expected) {
      if (e.agent != p->agent || e.type != p->type || e.item != p->item || e.value != p->value) continue;
      if (e.changedAt > d->at + kSlackMs) continue;
      any = true;
      if (e.arrived.empty() && first == nullptr) first = &e;
      if (e.arrived.size() == 1) second = &e;  // the latest such
    }
    if (first != nullptr) {
      first->arrived.push_back(d->at);
      continue;
    }
    if (second != nullptr) {
      second->arrived.push_back(d->at);
      ++v.duplicates;
      const std::string why = whySecond(books, *second, d->at);
      if (!why.empty()) {
        ++v.explainedDuplicates;
      } else {
        problems.emplace_back(d->at, "REPEATED " + describe(*second) + ": changed " + at(books, second->changedAt) +
                                         ", delivered " + at(books, second->arrived[0]) + " and " + at(books, d->at) +
                                         " with no lost confirmation to explain it; runs: " +
                                         runsDuring(books, second->agent, second->changedAt, d->at) +
                                         "; faults: " + faultsDuring(books, second->agent, second->changedAt, d->at));
      }
      continue;
    }
    ++v.unexpected;
    problems.emplace_back(d->at, (any ? "EXTRA " : "UNEXPECTED ") + what + " " + at(books, d->at) +
                                     (any ? ": a third copy" : ": no change made it due") +
                                     "; runs: " + runsDuring(books, p->agent, d->at - 60000, d->at) +
                                     "; faults: " + faultsDuring(books, p->agent, d->at - 60000, d->at));
  }

  std::vector<bool> excused(v.expected.size(), false);
  for (const auto& group : sortedGroups) {
    bool arrived = false;
    for (size_t i : group) arrived = arrived || !v.expected[i].arrived.empty();
    for (size_t i : group) excused[i] = arrived;
  }
  std::vector<Millis> latencies;
  for (size_t i = 0; i < v.expected.size(); ++i) {
    const Expected& e = v.expected[i];
    if (!e.arrived.empty()) {
      ++v.raised;
      const Millis latency = e.arrived.front() - e.changedAt;
      latencies.push_back(latency);
      if (latency > v.longest) {
        v.longest = latency;
        v.longestWhat = describe(e) + " (changed " + at(books, e.changedAt) + ")";
      }
      continue;
    }
    if (!e.required) {
      ++v.optionalMissing;
      continue;
    }
    ++v.raised;
    if (excused[i]) continue;
    ++v.lost;
    const Millis until = std::min(books.closed, e.changedAt + 180000);
    problems.emplace_back(e.changedAt, "LOST " + describe(e) + ": changed " + at(books, e.changedAt) + ", " + e.seen +
                                           "; runs: " + runsDuring(books, e.agent, e.changedAt, until) +
                                           "; faults: " + faultsDuring(books, e.agent, e.changedAt - 5000, until));
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    v.median = latencies[latencies.size() / 2];
  }
  std::stable_sort(problems.begin(), problems.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [t, text] : problems) v.problems.push_back(std::move(text));
  return v;
}

}  // namespace quorvel::soak
